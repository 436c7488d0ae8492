/*
 * Builds an SSH-1 private key file in memory from a struct of fields: a plain head with the public
 * numbers and the comment, then a private section that may be padded and encrypted. Every number
 * goes through Ssh1Integer, which drops leading zeros and prefixes a bit count. A test can fill
 * the struct from a text dump, change single fields and then write it.
 */
#include "tests/keyfiles/ssh1_writer.h"

#include "tests/support/openssl_oracle.h"

namespace {

Bytes Strip(const Bytes& b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + long(i), b.end());
}

// Each byte below the top one counts as eight bits, and the loop adds the used bits of the top
// byte. 00 01 00 strips to two bytes and gives 8 + 1 = 9; an empty or all-zero magnitude gives 0.
uint32_t BitLength(const Bytes& magnitude) {
    Bytes m = Strip(magnitude);
    if (m.empty()) return 0;
    uint32_t bits = static_cast<uint32_t>(m.size() - 1) * 8;
    for (unsigned c = m[0]; c; c >>= 1) ++bits;
    return bits;
}

void PutUint32(Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

void Append(Bytes* out, const Bytes& b) { out->insert(out->end(), b.begin(), b.end()); }

}  // namespace

Bytes Ssh1Integer(const Bytes& magnitude) {
    Bytes m = Strip(magnitude);
    uint32_t bits = BitLength(m);
    Bytes out{static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    Append(&out, m);
    return out;
}

// The exponent comes before the modulus here, the reverse of their order in WriteSsh1.
Bytes Ssh1PublicForm(const Bytes& modulus, const Bytes& exponent) {
    Bytes out;
    PutUint32(&out, BitLength(modulus));
    Append(&out, Ssh1Integer(exponent));
    Append(&out, Ssh1Integer(modulus));
    return out;
}

Bytes WriteSsh1(const Ssh1Fields& fields) {
    std::string id = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
    Bytes out(id.begin(), id.end());
    out.push_back(fields.zeroByte);
    out.push_back(fields.cipher);
    out.insert(out.end(), fields.reserved, fields.reserved + 4);
    // A nonzero value is written as it stands, even when it disagrees with the modulus.
    PutUint32(&out, fields.bits ? fields.bits : BitLength(fields.modulus));
    Append(&out, Ssh1Integer(fields.modulus));
    Append(&out, Ssh1Integer(fields.exponent));
    PutUint32(&out, static_cast<uint32_t>(fields.comment.size()));
    out.insert(out.end(), fields.comment.begin(), fields.comment.end());

    Bytes priv(fields.check, fields.check + 4);
    Append(&priv, Ssh1Integer(fields.privateExponent));
    Append(&priv, Ssh1Integer(fields.iqmp));
    Append(&priv, Ssh1Integer(fields.q));
    Append(&priv, Ssh1Integer(fields.p));
    // Cipher 3 pads even with padToEight off, because triple DES works on 8-byte blocks. A section
    // of 21 bytes grows to 24.
    if (fields.padToEight || fields.cipher == 3) {
        while (priv.size() % 8) priv.push_back(0);
    }
    if (fields.cipher == 3) priv = OracleTripleDesInnerCbcEncrypt(OracleMd5(BytesOf(fields.passphrase)), priv);
    Append(&out, priv);
    return out;
}

Ssh1Fields Ssh1FieldsFromDump(const std::string& dump) {
    Ssh1Fields fields;
    fields.modulus = DumpValue(dump, "public_modulus");
    fields.exponent = DumpValue(dump, "public_exponent");
    fields.privateExponent = DumpValue(dump, "private_exponent");
    fields.p = DumpValue(dump, "private_p");
    fields.q = DumpValue(dump, "private_q");
    fields.iqmp = DumpValue(dump, "private_inverse_q_mod_p");
    return fields;
}
