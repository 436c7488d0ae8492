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
#ifndef KEYFERRY_TOOLS_AGENT_FRONT_END_H
#define KEYFERRY_TOOLS_AGENT_FRONT_END_H

#include <string>
#include <vector>

class CAgentFrontEnd {
public:
    CAgentFrontEnd();
    ~CAgentFrontEnd();
    CAgentFrontEnd(const CAgentFrontEnd&) = delete;
    CAgentFrontEnd& operator=(const CAgentFrontEnd&) = delete;

    // The contract of CAgentCore::AnswerRequest, for the messages above too,
    // with AgentAnswerFunction's waits (agent_socket_server.h): after a wrong
    // unlock *waitMilliseconds says how long its reply must wait, and an
    // unlock that comes before that time has passed is not tried: the result
    // is kAgentAnswerLater, buffer untouched, *waitMilliseconds the time
    // left. *waitMilliseconds is set on every return.
    int Answer(unsigned char* buffer, int capacity, int* waitMilliseconds);

    // Removes the keys whose lifetime has run out; returns the milliseconds
    // until the next one does, or -1 when no key has a lifetime.
    int Tick();

    // Adapters for CAgentSocketServer (context is the front end).
    static int AnswerFunction(void* context, unsigned char* buffer, int capacity, int* waitMilliseconds);
    static int TickFunction(void* context);

    bool IsLocked() const { return m_locked; }

    // Longest wait after a wrong unlock password.
    static constexpr int kMaxUnlockDelayMilliseconds = 1000;

private:
    struct Lifetime {
        std::string blob;   // the key's public blob
        long long expires;  // monotonic milliseconds
    };

    int AnswerLocked(unsigned char* buffer, int total, int* waitMilliseconds);
    int Lock(unsigned char* buffer, int total);
    int Unlock(unsigned char* buffer, int total, int* waitMilliseconds);
    int AddWithConstraints(unsigned char* buffer, int capacity, int total);
    // Hands the request to the core and keeps the lifetimes in step with
    // adds and removals.
    int PassToCore(unsigned char* buffer, int capacity, int total);
    void ForgetLifetime(const std::string& blob);
    // HMAC-SHA-256 of the password under m_salt.
    void HashPassword(const unsigned char* password, int length, unsigned char out[32]) const;

    bool m_locked = false;
    unsigned char m_salt[16];
    unsigned char m_passwordHash[32];
    int m_failedUnlocks = 0;
    long long m_nextUnlockAt = 0;  // monotonic milliseconds: no unlock is tried before
    std::vector<Lifetime> m_lifetimes;
};

#endif
