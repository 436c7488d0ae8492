// The requests keyferry-agent answers itself before the agent core sees
// them, as ssh-agent does: locking and unlocking (messages 22 and 23); and
// the lifetimes of keys added with one (message 25, whose constraints the
// core reads and applies: the front end keeps the timer). Everything else
// goes to the core's AnswerRequest unchanged.
//
// While locked, both identity lists are empty and every request but unlock
// fails. The lock password is kept only as HMAC-SHA-256 under a random salt;
// a wrong unlock is answered only after 100 ms for every failure so far (at
// most 1 s), and no other unlock is tried before then, whichever client asks:
// guessing stays slow while everything else goes on. The waits are the
// caller's to keep (see Answer); nothing here sleeps.
// A key added with a lifetime is removed when it runs out, at the latest
// before the next request is answered.
//
// A request that uses a key that asks before use (the confirm constraint)
// waits for the user: the SSH_ASKPASS program is started with the key's
// comment and fingerprint and the requesting program's name and pid
// (askpass_confirmation.h, peer_program.h), and the request is put off
// until it has answered; its connection waits (its later requests behind
// it), the other connections are served meanwhile. Its exit status 0 lets
// the request through; anything else, no SSH_ASKPASS or no display for it,
// or no answer within the time limit refuses it. A prompt whose client hangs
// up, and every prompt still open when the front end goes, is ended.
//
// With worker threads (StartWorkers), RSA and DSA signatures (and those of
// their certificates) are made on them: the request's connection waits for
// its job (its later requests behind it) while the loop serves the others,
// so several clients' signatures run on several cores. Ed25519 and ECDSA
// signatures take less than handing them over would, and are made on the
// loop's thread as everything else is; so are those of a lone client
// (SetLoneSignerWindow). A signature runs as of the moment
// it was handed over: a key removed or run out meanwhile still finishes
// it, and its reply is given; but a reply is handed out only while the
// agent is unlocked: locked meanwhile, the request is refused and the
// signature dropped. A client gone meanwhile abandons its job.
#ifndef KEYFERRY_TOOLS_AGENT_FRONT_END_H
#define KEYFERRY_TOOLS_AGENT_FRONT_END_H

#include <memory>
#include <string>
#include <vector>

#include "tools/keyferry-agent/agent_socket_server.h"

class CSignatureJob;
class CSignatureWorkers;

class CAskpassConfirmation;

class CAgentFrontEnd {
public:
    CAgentFrontEnd();
    ~CAgentFrontEnd();
    CAgentFrontEnd(const CAgentFrontEnd&) = delete;
    CAgentFrontEnd& operator=(const CAgentFrontEnd&) = delete;

    // The contract of CAgentCore::AnswerRequest, for the messages above too,
    // with AgentAnswerFunction's waits (agent_socket_server.h): after a wrong
    // unlock call->waitMilliseconds says how long its reply must wait, and an
    // unlock that comes before that time has passed is not tried: the result
    // is kAgentAnswerLater, buffer untouched, the wait the time left. A
    // request waiting for the user's confirmation is kAgentAnswerLater too,
    // with the prompt's end as call->wakeDescriptor and the time left before
    // the limit as the wait. call->waitMilliseconds and wakeDescriptor are
    // set on every return.
    int Answer(unsigned char* buffer, int capacity, AgentAnswerCall* call);
    // The same for a client of no particular connection (number 0, no pid,
    // nothing bound). Extension requests (session-bind among them) are
    // answered while locked too.
    int Answer(unsigned char* buffer, int capacity, int* waitMilliseconds);

    // A connection has closed: its prompt, if one is open, is ended.
    void ConnectionClosed(long long connection);

    // Removes the keys whose lifetime has run out; returns the milliseconds
    // until the next one does, or -1 when no key has a lifetime.
    int Tick();

    // Adapters for CAgentSocketServer (context is the front end).
    static int AnswerFunction(void* context, unsigned char* buffer, int capacity, AgentAnswerCall* call);
    static int TickFunction(void* context);
    static void ConnectionClosedFunction(void* context, long long connection);

    // How long a prompt may stay open before its request is refused.
    void SetConfirmTimeout(int seconds) { m_confirmTimeoutSeconds = seconds; }
    static constexpr int kDefaultConfirmTimeoutSeconds = 60;

    // Receives a one-line notice for the user (a refused confirmation).
    void SetNoticeFunction(AgentNoticeFunction notice, void* context) {
        m_notice = notice;
        m_noticeContext = context;
    }

    // Prompts open now (for tests).
    int OpenPrompts() const { return int(m_prompts.size()); }

    bool IsLocked() const { return m_locked; }

    // Makes signatures on count worker threads from now on; 1 (the
    // default) makes them on the caller's thread. The threads start when
    // the first signature is handed over: a process whose clients never
    // sign at the same time stays single-threaded, as with 1 (the C
    // library's single-thread shortcuts stay on). Call after any fork.
    // Workers running before are joined first.
    void StartWorkers(int count);
    // Threads running (0 until the first hand-over, and without workers)
    // and signatures handed to them whose replies have not been taken (for
    // tests).
    int WorkerCount() const;
    int SignaturesInFlight() const { return int(m_signing.size()); }
    // A sign request is handed to a worker only while another is in flight
    // or another connection sent one within this many milliseconds: a lone
    // client's signatures are made on the loop's thread, where they do not
    // pay for waking two threads each. 0 hands every one over.
    void SetLoneSignerWindow(int milliseconds) { m_loneSignerWindow = milliseconds; }
    static constexpr int kDefaultLoneSignerWindowMilliseconds = 5;

    // Longest wait after a wrong unlock password.
    static constexpr int kMaxUnlockDelayMilliseconds = 1000;

private:
    struct Lifetime {
        std::string blob;   // the key's public blob
        long long expires;  // monotonic milliseconds
    };
    // The question open for the request at the head of one connection.
    struct Prompt {
        long long connection;
        std::unique_ptr<CAskpassConfirmation> askpass;
        long long deadline;  // monotonic milliseconds
        CString what;        // "use of key COMMENT by PROGRAM (pid N)", for notices
    };

    // A signature handed to the workers, until its reply is taken.
    struct Signing {
        long long connection;
        std::shared_ptr<CSignatureJob> job;
    };
    // A sign request on its way to the core: handed to a worker when there
    // are workers and the key's kind is worth it (kAgentAnswerLater, with
    // the job's descriptor), otherwise answered here.
    int Sign(unsigned char* buffer, int capacity, AgentAnswerCall* call, KeyUseApproval approval);
    // The signature in flight for a connection, or m_signing.end().
    std::vector<Signing>::iterator FindSigning(long long connection);
    void DropSigning(long long connection);

    // Requests that may need the user's yes: a sign request or an SSH-1
    // challenge. Starts or follows the connection's prompt.
    int AnswerKeyUse(unsigned char* buffer, int capacity, AgentAnswerCall* call);
    // The prompt of a connection, or m_prompts.end().
    std::vector<Prompt>::iterator FindPrompt(long long connection);
    void Notice(const CString& text) const;

    int AnswerLocked(unsigned char* buffer, int total, int* waitMilliseconds);
    // The core's answer on the connection of the request in hand.
    int AnswerWithCore(unsigned char* buffer, int capacity, KeyUseApproval approval = kUseNotApproved);
    int Lock(unsigned char* buffer, int total);
    int Unlock(unsigned char* buffer, int total, int* waitMilliseconds);
    int AddWithConstraints(unsigned char* buffer, int capacity, int total);
    // Hands the request to the core and keeps the lifetimes in step with
    // adds and removals.
    int PassToCore(unsigned char* buffer, int capacity, int total);
    void ForgetLifetime(const std::string& blob);
    // HMAC-SHA-256 of the password under m_salt.
    void HashPassword(const unsigned char* password, int length, unsigned char out[32]) const;

    CAgentConnection* m_connection = nullptr;  // the request in hand's, during Answer only
    CAgentConnection m_noConnection{CAgentConnection::kSingleRequest};
    bool m_locked = false;
    unsigned char m_salt[16];
    unsigned char m_passwordHash[32];
    int m_failedUnlocks = 0;
    long long m_nextUnlockAt = 0;  // monotonic milliseconds: no unlock is tried before
    std::vector<Lifetime> m_lifetimes;
    std::vector<Prompt> m_prompts;
    int m_workerCount = 1;  // StartWorkers's count
    std::unique_ptr<CSignatureWorkers> m_workers;  // made at the first hand-over
    std::vector<Signing> m_signing;
    int m_loneSignerWindow = kDefaultLoneSignerWindowMilliseconds;
    // The last sign request's connection and time (monotonic milliseconds),
    // and the last one of any other connection before it.
    long long m_lastSigner = -1, m_lastSignAt = 0;
    long long m_otherSigner = -1, m_otherSignAt = 0;
    // Whether another client signs at about the same time as connection;
    // notes this request.
    bool OthersSign(long long connection);
    int m_confirmTimeoutSeconds = kDefaultConfirmTimeoutSeconds;
    AgentNoticeFunction m_notice = nullptr;
    void* m_noticeContext = nullptr;
};

#endif
