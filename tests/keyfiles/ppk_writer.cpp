/*
 * Builds the text of a PuTTY key file from a set of fields, and reads a plain file back into the
 * same fields so that a test can change them and write the key again. Writing pads the private
 * blob, takes the integrity value over the plaintext and only then encrypts, because the closing
 * hash or MAC line covers what a reader holds after decryption.
 */
#include "tests/keyfiles/ppk_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/openssl_oracle.h"

namespace {

void AppendString(Bytes* out, const Bytes& bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(n >> shift));
    out->insert(out->end(), bytes.begin(), bytes.end());
}

std::string Hex(const Bytes& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The count is printed ahead of the text, so it is gathered while cutting: 136 Base64 characters
// at width 64 give lines of 64, 64 and 8 and a count of 3. The width must be above zero, or the
// loop would not advance.
std::string Lines(const Bytes& bytes, int width, const std::string& lineEnd, int* count) {
    std::string b64 = OracleBase64Encode(bytes);
    std::string out;
    *count = 0;
    for (size_t i = 0; i < b64.size(); i += static_cast<size_t>(width)) {
        out += b64.substr(i, static_cast<size_t>(width)) + lineEnd;
        ++*count;
    }
    return out;
}

Bytes Sha1Of(const Bytes& prefix, const std::string& passphrase) {
    Bytes data = prefix;
    data.insert(data.end(), passphrase.begin(), passphrase.end());
    return OracleSha1(data);
}

}  // namespace

std::string WritePpk(const PpkFields& fields) {
    Bytes priv = fields.privateBlob;
    // Padding comes before the integrity value, so the zero bytes are covered too; a blob of 20
    // bytes grows to 32.
    if (fields.encrypted) {
        while (priv.size() % 16) priv.push_back(0);
    }
    const std::string encryption = fields.encrypted ? "aes256-cbc" : "none";

    Bytes covered;
    // Version 1 covers the private blob alone. Otherwise the header fields and both blobs are
    // covered, each behind a four-byte length that keeps neighbouring fields apart.
    if (fields.version == 1) {
        covered = priv;
    } else {
        AppendString(&covered, BytesOf(fields.algorithm));
        AppendString(&covered, BytesOf(encryption));
        AppendString(&covered, BytesOf(fields.comment));
        AppendString(&covered, fields.publicBlob);
        AppendString(&covered, priv);
    }
    Bytes integrity;
    if (fields.hashMode) {
        integrity = OracleSha1(covered);
    } else {
        // A plain file has a MAC as well, keyed by the digest of the fixed prefix with nothing
        // after it.
        Bytes macKey = Sha1Of(BytesOf("putty-private-key-file-mac-key"), fields.encrypted ? fields.passphrase : "");
        integrity = OracleHmacSha1(macKey, covered);
    }

    Bytes stored = priv;
    if (fields.encrypted) {
        Bytes k0 = Sha1Of(Bytes{0, 0, 0, 0}, fields.passphrase);
        Bytes k1 = Sha1Of(Bytes{0, 0, 0, 1}, fields.passphrase);
        // AES-256 needs 32 bytes: all 20 of the first digest and the first 12 of the second.
        Bytes key(k0.begin(), k0.end());
        key.insert(key.end(), k1.begin(), k1.begin() + 12);
        stored = OracleAes256CbcEncrypt(key, priv);
    }

    const std::string& e = fields.lineEnd;
    int publicCount = 0, privateCount = 0;
    std::string publicLines = Lines(fields.publicBlob, fields.lineWidth, e, &publicCount);
    std::string privateLines = Lines(stored, fields.lineWidth, e, &privateCount);
    std::ostringstream out;
    out << "PuTTY-User-Key-File-" << fields.version << ": " << fields.algorithm << e;
    out << "Encryption: " << encryption << e;
    out << "Comment: " << fields.comment << e;
    out << "Public-Lines: " << publicCount << e << publicLines;
    out << "Private-Lines: " << privateCount << e << privateLines;
    out << (fields.hashMode ? "Private-Hash: " : "Private-MAC: ") << Hex(integrity, fields.uppercaseMac) << e;
    return out.str();
}

PpkFields ParsePlainPpk(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    PpkFields fields;
    // Takes whatever line comes next, so calls must follow the order of the file. A wrong name is
    // recorded as a test failure but does not stop the parse.
    auto value = [&](const std::string& name) {
        std::getline(in, line);
        EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << line;
        return line.substr(name.size() + 2);
    };
    auto section = [&](const std::string& name) {
        int n = std::stoi(value(name));
        std::string b64;
        for (int i = 0; i < n; ++i) {
            std::getline(in, line);
            b64 += line;
        }
        return OracleBase64Decode(b64);
    };
    std::getline(in, line);
    // The prefix "PuTTY-User-Key-File-" is 20 characters long, so the version digit is at 20, ": "
    // at 21 and 22, and the algorithm starts at 23.
    fields.version = line[20] - '0';
    fields.algorithm = line.substr(23);
    EXPECT_EQ(value("Encryption"), "none");
    fields.comment = value("Comment");
    fields.publicBlob = section("Public-Lines");
    fields.privateBlob = section("Private-Lines");
    return fields;
}
