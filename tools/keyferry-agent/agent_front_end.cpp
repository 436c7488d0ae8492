#include "tools/keyferry-agent/agent_front_end.h"

#include <string.h>
#include <sys/random.h>

#include "agent/agent_core.h"
#include "agent/agent_messages.h"
#include "agent/key_constraints.h"
#include "tools/keyferry-agent/askpass_confirmation.h"
#include "tools/keyferry-agent/signature_workers.h"
#include "tools/keyferry-agent/peer_program.h"
#include "tools/keyferry-agent/agent_socket_server.h"
#include "crypto/constant_time.h"
#include "crypto/hmac.h"
#include "agent/key_algorithms.h"
#include "framework/base/memory.h"
#include "framework/base/monotonic_clock.h"
#include "pubkey/wire_encoding.h"

namespace {

// Prompts open at once, one per waiting connection; a request beyond them
// is refused at once rather than piling windows up.
constexpr size_t kMaxOpenPrompts = 8;
// Without a pidfd a prompt's end is looked for this often.
constexpr int kPromptPollMilliseconds = 100;
// A connection whose signature is on a worker is asked again this often
// even without its job's word (which normally comes first).
constexpr int kSigningRecheckMilliseconds = 1000;

// Whether a sign request's key is of a kind whose signature takes long
// enough to be worth a worker: not Ed25519 nor ECDSA (tens of
// microseconds, about what the hand-over costs), nor their certificates.
bool WorthAWorker(const unsigned char* buffer, int total) {
    WireCursor cursor = {buffer + 5, total - 5};
    int32_t blobLength = 0;
    const unsigned char* blob = GetString(&cursor, &blobLength);
    if (!blob) return false;  // refused at once by the core
    WireCursor inBlob = {blob, blobLength};
    int32_t nameLength = 0;
    const unsigned char* name = GetString(&inBlob, &nameLength);
    if (!name) return false;
    static const char* const kQuick[] = {"ssh-ed25519", "ecdsa-sha2-", "sk-"};
    for (const char* quick : kQuick) {
        const size_t n = strlen(quick);
        if (size_t(nameLength) >= n && memcmp(name, quick, n) == 0) return false;
    }
    return true;
}

int EmptyList(unsigned char* buffer, unsigned char type) {
    StoreBigEndian32(buffer, 5);
    buffer[4] = type;
    StoreBigEndian32(buffer + 5, 0);
    return 9;
}

// The one string that makes up the body of a lock or unlock request.
const unsigned char* OnlyString(const unsigned char* buffer, int total, int32_t* length) {
    WireCursor cursor = {buffer + 5, total - 5};
    const unsigned char* text = GetString(&cursor, length);
    return text && cursor.remaining == 0 ? text : nullptr;
}

// The public blob of the key in an add request (type 17 or 25) and the
// offset in buffer just after its comment, where constraints start.
bool ParseAddedKey(const unsigned char* buffer, int total, std::string* blob, int* fieldsEnd) {
    WireCursor cursor = {buffer + 5, total - 5};
    int32_t nameLength = 0;
    const unsigned char* name = GetString(&cursor, &nameLength);
    char nameText[kMaxKeyAlgorithmName + 1];
    if (!name || nameLength >= int32_t(sizeof nameText)) return false;
    memcpy(nameText, name, size_t(nameLength));
    nameText[nameLength] = 0;
    const KeyAlgorithm* algorithm = FindKeyAlgorithm(nameText);
    if (!algorithm) return false;
    const unsigned char* end = cursor.position + cursor.remaining;
    void* key = algorithm->fromAgentFields(&cursor);
    if (!key) return false;
    // position plus remaining must still give the old end; otherwise the key parser left the
    // cursor inconsistent and the comment after the key could not be located.
    bool ok = cursor.remaining >= 0 && cursor.position + cursor.remaining == end;
    int blobLength = 0;
    unsigned char* publicBlob = ok ? algorithm->publicBlob(key, &blobLength) : nullptr;
    algorithm->freeKey(key);
    if (!publicBlob) return false;
    blob->assign(reinterpret_cast<char*>(publicBlob), size_t(blobLength));
    FreeMemory(publicBlob);
    int32_t commentLength = 0;
    if (!GetString(&cursor, &commentLength)) return false;
    *fieldsEnd = int(cursor.position - buffer);
    return true;
}

}  // namespace

CAgentFrontEnd::CAgentFrontEnd() {
    memset(m_salt, 0, sizeof m_salt);
    memset(m_passwordHash, 0, sizeof m_passwordHash);
    GetAgentCore()->SetLifetimeKeeper(true);  // Tick removes the keys whose lifetime is over
}

CAgentFrontEnd::~CAgentFrontEnd() {
    // Every worker joined before anything they might touch goes.
    m_signing.clear();
    m_workers.reset();
    GetAgentCore()->SetLifetimeKeeper(false);
    WipeMemory(m_salt, sizeof m_salt);
    WipeMemory(m_passwordHash, sizeof m_passwordHash);
}

int CAgentFrontEnd::AnswerFunction(void* context, unsigned char* buffer, int capacity, AgentAnswerCall* call) {
    return static_cast<CAgentFrontEnd*>(context)->Answer(buffer, capacity, call);
}

int CAgentFrontEnd::TickFunction(void* context) { return static_cast<CAgentFrontEnd*>(context)->Tick(); }

void CAgentFrontEnd::ConnectionClosedFunction(void* context, long long connection) {
    static_cast<CAgentFrontEnd*>(context)->ConnectionClosed(connection);
}

int CAgentFrontEnd::Answer(unsigned char* buffer, int capacity, int* waitMilliseconds) {
    AgentAnswerCall call;
    const int result = Answer(buffer, capacity, &call);
    *waitMilliseconds = call.waitMilliseconds;
    return result;
}

int CAgentFrontEnd::AnswerWithCore(unsigned char* buffer, int capacity, KeyUseApproval approval) {
    return GetAgentCore()->AnswerRequest(buffer, capacity, *m_connection, approval);
}

int CAgentFrontEnd::Answer(unsigned char* buffer, int capacity, AgentAnswerCall* call) {
    // A request of no connection binds nothing.
    m_connection = call->agentConnection ? call->agentConnection : &m_noConnection;
    int* waitMilliseconds = &call->waitMilliseconds;
    *waitMilliseconds = 0;
    call->wakeDescriptor = -1;
    // A key whose lifetime is over signs nothing, however many requests
    // came in one read.
    Tick();
    // Anything not framed within capacity is the core's to refuse.
    if (!buffer || capacity < 5) return AnswerWithCore(buffer, capacity);
    const uint32_t declared = LoadBigEndian32(buffer);
    if (declared == 0 || declared > uint32_t(capacity - 4)) return AnswerWithCore(buffer, capacity);
    const int total = int(declared) + 4;
    // A client binds its connection whether or not the agent is locked: the
    // binding says where the connection goes, and hands out nothing.
    if (m_locked && buffer[4] == kAgentExtension) return AnswerWithCore(buffer, capacity);
    if (m_locked) {
        // Locked while its prompt was open or its signature was made:
        // whatever the answer, refused.
        auto prompt = FindPrompt(call->connection);
        if (prompt != m_prompts.end()) m_prompts.erase(prompt);
        DropSigning(call->connection);
        return AnswerLocked(buffer, total, waitMilliseconds);
    }
    switch (buffer[4]) {
        case kSsh2SignRequest:
        case kSsh1RsaChallenge:
            return AnswerKeyUse(buffer, capacity, call);
        case kAgentLock:
            return Lock(buffer, total);
        case kAgentUnlock:
            return Failure(buffer);  // not locked
        case kSsh2AddIdentityConstrained:
            return AddWithConstraints(buffer, capacity, total);
        default:
            return PassToCore(buffer, capacity, total);
    }
}

std::vector<CAgentFrontEnd::Prompt>::iterator CAgentFrontEnd::FindPrompt(long long connection) {
    for (auto it = m_prompts.begin(); it != m_prompts.end(); ++it) {
        if (it->connection == connection) return it;
    }
    return m_prompts.end();
}

void CAgentFrontEnd::ConnectionClosed(long long connection) {
    auto prompt = FindPrompt(connection);
    if (prompt != m_prompts.end()) m_prompts.erase(prompt);  // ends the program and reaps it
    DropSigning(connection);
}

void CAgentFrontEnd::StartWorkers(int count) {
    m_signing.clear();
    m_workers.reset();
    m_workerCount = count;
}

int CAgentFrontEnd::WorkerCount() const { return m_workers ? m_workers->Count() : 0; }

std::vector<CAgentFrontEnd::Signing>::iterator CAgentFrontEnd::FindSigning(long long connection) {
    for (auto it = m_signing.begin(); it != m_signing.end(); ++it) {
        if (it->connection == connection) return it;
    }
    return m_signing.end();
}

void CAgentFrontEnd::DropSigning(long long connection) {
    auto signing = FindSigning(connection);
    if (signing == m_signing.end()) return;
    signing->job->Abandon();  // the worker lets go of it when done
    m_signing.erase(signing);
}

bool CAgentFrontEnd::OthersSign(long long connection) {
    const long long now = MonotonicMilliseconds();
    const bool others = !m_signing.empty() || m_loneSignerWindow <= 0 ||
                        (m_lastSigner != connection && now - m_lastSignAt < m_loneSignerWindow) ||
                        (m_otherSigner != connection && now - m_otherSignAt < m_loneSignerWindow);
    if (m_lastSigner != connection) {
        m_otherSigner = m_lastSigner;
        m_otherSignAt = m_lastSignAt;
        m_lastSigner = connection;
    }
    m_lastSignAt = now;
    return others;
}

int CAgentFrontEnd::Sign(unsigned char* buffer, int capacity, AgentAnswerCall* call, KeyUseApproval approval) {
    const int total = int(LoadBigEndian32(buffer)) + 4;
    // A request of no connection cannot be put off: it is answered here.
    if (m_workerCount <= 1 || !call->agentConnection || buffer[4] != kSsh2SignRequest ||
        !OthersSign(call->connection) || !WorthAWorker(buffer, total)) {
        const int reply = AnswerWithCore(buffer, capacity, approval);
        // The window runs from the end of a signature made here: a request
        // that waited for it finds its client not alone.
        if (call->agentConnection && buffer[4] == kSsh2SignResponse) m_lastSignAt = MonotonicMilliseconds();
        return reply;
    }
    if (!m_workers) m_workers.reset(new CSignatureWorkers(m_workerCount));
    std::shared_ptr<CSignatureJob> job = m_workers->Submit(buffer, total, capacity, *m_connection, approval);
    if (!job) return AnswerWithCore(buffer, capacity, approval);
    m_signing.push_back(Signing{call->connection, job});
    call->wakeDescriptor = job->WakeDescriptor();
    call->waitMilliseconds = kSigningRecheckMilliseconds;
    return kAgentAnswerLater;
}

void CAgentFrontEnd::Notice(const CString& text) const {
    if (m_notice) m_notice(m_noticeContext, text);
}

int CAgentFrontEnd::AnswerKeyUse(unsigned char* buffer, int capacity, AgentAnswerCall* call) {
    auto signing = FindSigning(call->connection);
    if (signing != m_signing.end()) {
        if (!signing->job->IsDone()) {
            call->wakeDescriptor = signing->job->WakeDescriptor();
            call->waitMilliseconds = kSigningRecheckMilliseconds;
            return kAgentAnswerLater;
        }
        const int reply = signing->job->TakeReply(buffer, capacity);
        m_signing.erase(signing);
        return reply;
    }
    const long long now = MonotonicMilliseconds();
    auto prompt = FindPrompt(call->connection);
    if (prompt != m_prompts.end()) {
        const CAskpassConfirmation::State state = prompt->askpass->Check();
        if (state == CAskpassConfirmation::kAsking && now < prompt->deadline) {
            const long long left = prompt->deadline - now;
            const int wakeDescriptor = prompt->askpass->WakeDescriptor();
            call->wakeDescriptor = wakeDescriptor;
            call->waitMilliseconds = wakeDescriptor < 0 && left > kPromptPollMilliseconds ? kPromptPollMilliseconds
                                     : left > 0x7fffffff                                ? 0x7fffffff
                                                                                        : int(left);
            return kAgentAnswerLater;
        }
        CString outcome;
        if (state == CAskpassConfirmation::kAsking) {
            outcome.Format("refused %s: no answer within %d s", prompt->what.GetString(), m_confirmTimeoutSeconds);
        } else if (state == CAskpassConfirmation::kRefused) {
            outcome.Format("refused %s", prompt->what.GetString());
        }
        m_prompts.erase(prompt);  // a program still open is ended now
        if (state != CAskpassConfirmation::kAllowed) {
            Notice(outcome);
            return Failure(buffer);
        }
        return Sign(buffer, capacity, call, kUseApproved);
    }

    const int total = int(LoadBigEndian32(buffer)) + 4;
    // A use the key's destinations refuse here is not asked about.
    if (GetAgentCore()->DestinationRefuses(buffer, total, *m_connection)) return AnswerWithCore(buffer, capacity);
    KeyUseSubject subject;
    if (!GetAgentCore()->RequestNeedsConfirmation(buffer, total, &subject)) {
        return Sign(buffer, capacity, call, kUseNotApproved);
    }
    const CString program = ProgramNameOfProcess(call->peerPid);
    Prompt asked;
    asked.connection = call->connection;
    asked.what.Format("use of key %s by %s", PrintableText(subject.comment).GetString(),
                      RequesterText(program, call->peerPid).GetString());
    CString why;
    const char* askpass = ConfirmationProgram(&why);
    if (askpass && m_prompts.size() >= kMaxOpenPrompts) {
        why.Format("%d prompts are open already", int(kMaxOpenPrompts));
        askpass = nullptr;
    }
    asked.askpass.reset(new CAskpassConfirmation());
    if (!askpass ||
        !asked.askpass->Start(askpass, ConfirmationPromptText(subject.comment, subject.fingerprint, program,
                                                              call->peerPid),
                              why)) {
        CString text;
        text.Format("refused %s: %s", asked.what.GetString(), why.GetString());
        Notice(text);
        return Failure(buffer);
    }
    asked.deadline = now + 1000LL * m_confirmTimeoutSeconds;
    m_prompts.push_back(std::move(asked));
    return AnswerKeyUse(buffer, capacity, call);  // waits for it
}

// Listing yields an empty list instead of a failure. A second lock request lands in default and is
// refused, leaving the first password in force.
int CAgentFrontEnd::AnswerLocked(unsigned char* buffer, int total, int* waitMilliseconds) {
    switch (buffer[4]) {
        case kAgentUnlock:
            return Unlock(buffer, total, waitMilliseconds);
        case kSsh2RequestIdentities:
            return EmptyList(buffer, kSsh2IdentitiesAnswer);
        case kSsh1RequestIdentities:
            return EmptyList(buffer, kSsh1IdentitiesAnswer);
        default:
            // An add's key fields are wiped as the core would wipe them.
            WipeMemory(buffer + 5, size_t(total - 5));
            return Failure(buffer);
    }
}

// HMAC-SHA256 keyed with m_salt, so the salt must be set before the call and stay the same until
// the unlock.
void CAgentFrontEnd::HashPassword(const unsigned char* password, int length, unsigned char out[32]) const {
    HmacSha256Context context;
    HmacSetup(&context, m_salt, sizeof m_salt);
    HmacAdd(&context, password, size_t(length));
    HmacResult(&context, out);
    WipeMemory(&context, sizeof context);
}

int CAgentFrontEnd::Lock(unsigned char* buffer, int total) {
    int32_t length = 0;
    const unsigned char* password = OnlyString(buffer, total, &length);
    if (!password) return Failure(buffer);
    // Each lock draws a new salt, before hashing. If none can be had, the agent stays unlocked.
    if (getrandom(m_salt, sizeof m_salt, 0) != ssize_t(sizeof m_salt)) return Failure(buffer);
    HashPassword(password, length, m_passwordHash);
    // password points into buffer, so the wipe has to follow the hashing.
    WipeMemory(buffer + 5, size_t(total - 5));
    m_locked = true;
    m_failedUnlocks = 0;
    return Success(buffer);
}

int CAgentFrontEnd::Unlock(unsigned char* buffer, int total, int* waitMilliseconds) {
    const long long now = MonotonicMilliseconds();
    // Too early: the password is not tried and the buffer stays as it is, so the same request can
    // be answered later. The caller gets the time left, capped at kMaxUnlockDelayMilliseconds.
    if (now < m_nextUnlockAt) {
        const long long left = m_nextUnlockAt - now;
        *waitMilliseconds = left > kMaxUnlockDelayMilliseconds ? kMaxUnlockDelayMilliseconds : int(left);
        return kAgentAnswerLater;
    }
    int32_t length = 0;
    const unsigned char* password = OnlyString(buffer, total, &length);
    unsigned char hash[32];
    memset(hash, 0, sizeof hash);
    if (password) HashPassword(password, length, hash);
    WipeMemory(buffer + 5, size_t(total - 5));
    // A malformed request has a null password and counts as a miss. The constant-time comparison
    // keeps the response time from showing how many hash bytes agreed.
    const bool same = password && ConstantTimeEqual(hash, m_passwordHash, sizeof hash);
    WipeMemory(hash, sizeof hash);
    if (same) {
        m_locked = false;
        m_failedUnlocks = 0;
        WipeMemory(m_passwordHash, sizeof m_passwordHash);
        return Success(buffer);
    }
    // Guessing gets slower with every miss.
    if (m_failedUnlocks < kMaxUnlockDelayMilliseconds / 100) ++m_failedUnlocks;
    *waitMilliseconds = 100 * m_failedUnlocks;
    // The first miss costs 100 ms, the second 200, and so on until the cap. The deadline belongs
    // to the object, so it also holds for an unlock request from another client.
    m_nextUnlockAt = now + *waitMilliseconds;
    return Failure(buffer);
}

int CAgentFrontEnd::AddWithConstraints(unsigned char* buffer, int capacity, int total) {
    // The core reads the constraints again and takes the key with them;
    // what is kept here is the lifetime, once the core has said yes. Both
    // read them with the same reader, so they agree on what was asked.
    std::string blob;
    int fieldsEnd = 0;
    KeyConstraints constraints;
    const bool read = ParseAddedKey(buffer, total, &blob, &fieldsEnd) &&
                      ReadKeyConstraints(WireCursor{buffer + fieldsEnd, total - fieldsEnd}, &constraints);
    const int reply = AnswerWithCore(buffer, capacity);
    if (read && reply == 5 && buffer[4] == kAgentSuccess) {
        // A key added again loses a lifetime it does not ask for anew.
        ForgetLifetime(blob);
        if (constraints.hasLifetime) {
            m_lifetimes.push_back(Lifetime{blob, MonotonicMilliseconds() + 1000LL * constraints.lifetimeSeconds});
        }
    }
    return reply;
}

int CAgentFrontEnd::PassToCore(unsigned char* buffer, int capacity, int total) {
    const unsigned char type = buffer[4];
    std::string blob;
    bool known = false;
    if (type == kSsh2AddIdentity) {
        int fieldsEnd = 0;
        known = ParseAddedKey(buffer, total, &blob, &fieldsEnd);
    } else if (type == kSsh2RemoveIdentity) {
        WireCursor cursor = {buffer + 5, total - 5};
        int32_t length = 0;
        const unsigned char* removed = GetString(&cursor, &length);
        if (removed) {
            blob.assign(reinterpret_cast<const char*>(removed), size_t(length));
            known = true;
        }
    }
    const int reply = AnswerWithCore(buffer, capacity);
    if (reply == 5 && buffer[4] == kAgentSuccess) {
        // A key added again without a lifetime keeps no lifetime; a removed
        // key has nothing left to expire.
        if (known) ForgetLifetime(blob);
        if (type == kSsh2RemoveAllIdentities) m_lifetimes.clear();
    }
    return reply;
}

void CAgentFrontEnd::ForgetLifetime(const std::string& blob) {
    // i moves on only when nothing was erased, since erase shifts the next entry into its place.
    for (size_t i = 0; i < m_lifetimes.size();) {
        if (m_lifetimes[i].blob == blob) {
            m_lifetimes.erase(m_lifetimes.begin() + long(i));
        } else {
            ++i;
        }
    }
}

int CAgentFrontEnd::Tick() {
    if (m_lifetimes.empty()) return -1;
    const long long now = MonotonicMilliseconds();
    long long next = -1;
    for (size_t i = 0; i < m_lifetimes.size();) {
        const Lifetime& entry = m_lifetimes[i];
        if (entry.expires > now) {
            if (next < 0 || entry.expires < next) next = entry.expires;
            ++i;
            continue;
        }
        // A removal request of our own, as long as the key's blob needs (a
        // held key's blob fits the longest message); a key already gone
        // fails harmlessly.
        const size_t blobLength = entry.blob.size();
        if (blobLength + 9 <= size_t(kAgentMaxStreamMessageLength)) {
            const int length = int(blobLength) + 9;
            unsigned char* request = static_cast<unsigned char*>(AllocArray(uint32_t(length), 1));
            StoreBigEndian32(request, uint32_t(blobLength + 5));
            request[4] = kSsh2RemoveIdentity;
            PutString(request + 5, entry.blob.data(), int32_t(blobLength));
            GetAgentCore()->AnswerRequest(request, length);
            FreeMemory(request);
        }
        m_lifetimes.erase(m_lifetimes.begin() + long(i));
    }
    if (next < 0) return -1;
    const long long wait = next - now;
    return wait > 0x7fffffff ? 0x7fffffff : int(wait);
}
