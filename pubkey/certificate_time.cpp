// A certificate's validity times as text, in UTC.
#include <cstdio>

#include "pubkey/certificate.h"

namespace {

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year.
    days += 719468;
    // An era is 400 years, 146097 days; the adjustment rounds negative counts down instead of
    // toward zero.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 0 gives era 4, yearOfEra 369, dayOfYear 306 and mp 10: 1
    // January, and the extra year for January and February makes it 1970.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

void FormatCertificateTime(uint64_t seconds, char out[32]) {
    if (seconds == kCertificateForever) {
        std::snprintf(out, 32, "forever");
        return;
    }
    // Past year 9999 a date says nothing more than "forever" would.
    constexpr uint64_t kYear10000 = 253402300800ull;
    // Keeps the year to four digits, so the text below is 16 characters.
    if (seconds >= kYear10000) {
        std::snprintf(out, 32, "forever");
        return;
    }
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    std::snprintf(out, 32, "%04d-%02u-%02u %02u:%02u", static_cast<int>(year), month, day, secondOfDay / 3600,
                  secondOfDay / 60 % 60);
}

CertificateValidity CertificateValidityAt(const Certificate* certificate, uint64_t now) {
    // The start is included and the end is not: with 100 and 200, the times 100 to 199 are valid
    // and 200 is expired.
    if (now < certificate->validAfter) return kCertificateNotYetValid;
    if (now >= certificate->validBefore) return kCertificateExpired;
    return kCertificateValid;
}

void FormatCertificateValidity(const Certificate* certificate, uint64_t now, char out[64]) {
    char time[32];
    // The state picks which bound is shown. The longest text, "not valid before" with a date,
    // takes 33 characters of the 64.
    switch (CertificateValidityAt(certificate, now)) {
        case kCertificateNotYetValid:
            FormatCertificateTime(certificate->validAfter, time);
            std::snprintf(out, 64, "not valid before %s", time);
            return;
        case kCertificateExpired:
            FormatCertificateTime(certificate->validBefore, time);
            std::snprintf(out, 64, "expired %s", time);
            return;
        case kCertificateValid:
            break;
    }
    if (certificate->validBefore == kCertificateForever) {
        std::snprintf(out, 64, "valid forever");
        return;
    }
    FormatCertificateTime(certificate->validBefore, time);
    std::snprintf(out, 64, "valid until %s", time);
}
