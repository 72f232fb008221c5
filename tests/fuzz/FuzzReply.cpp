// Fuzz target: any bytes as what a server sends back, through the answer
// parser of the low-delay HTTP client, in pieces as they may arrive. The
// first four bytes choose where the answer is split (and whether it answers
// a HEAD request); the rest is the answer.
//
// Fed in pieces, the parser must end exactly as when it is fed the whole
// answer at once: the same head, the same body, the same end (complete,
// broken or waiting for more) and the same bytes left beyond a complete
// answer. Whatever arrives, all heads together stay within their budget,
// what waits unparsed is at most one unfinished line, and a body of
// announced length is never longer than announced.
#include "delivery/LowDelayHttpReply.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

using Step = LowDelayHttpParser::Step;

// What one parse of an answer showed.
struct Run {
    bool head = false;
    int status = 0;
    QByteArray reason;
    int minorVersion = 0;
    QList<QPair<QByteArray, QByteArray>> fields;
    bool keepAlive = false;
    qint64 contentLength = -1;
    QByteArray body;
    Step end = Step::NeedMore;
    int left = 0; // bytes beyond the point where it ended (fed or not)
};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Feeds `answer` in pieces whose sizes `nextPiece` chooses (the whole rest
// when it gives 0) and parses after each piece, as the reply does.
template <typename NextPiece>
Run parseInPieces(const QByteArray& answer, bool bodyless, NextPiece nextPiece)
{
    LowDelayHttpParser parser(bodyless);
    Run run;
    int fed = 0;
    for (;;) {
        int piece = nextPiece();
        if (piece <= 0 || piece > answer.size() - fed)
            piece = answer.size() - fed;
        parser.feed(answer.constData() + fed, piece);
        fed += piece;
        Step step = Step::NeedMore;
        do {
            step = parser.parse(&run.body);
            // (The line that breaks the budget is counted before it fails.)
            check(step == Step::Failed || parser.headBytes() <= LowDelayHttpParser::kMaxHeadBytes);
            if (step == Step::Head) {
                check(!run.head);
                run.head = true;
                run.status = parser.status();
                run.reason = parser.reason();
                run.minorVersion = parser.minorVersion();
                run.fields = parser.fields();
                run.keepAlive = parser.keepAlive();
                run.contentLength = parser.contentLength();
                check(run.body.isEmpty());
            }
            if (step == Step::NeedMore)
                check(parser.pendingBytes() <= LowDelayHttpParser::kMaxHeadBytes);
        } while (step == Step::Head);
        if (run.contentLength >= 0)
            check(run.body.size() <= run.contentLength);
        if (step == Step::Done || step == Step::Failed) {
            // The end holds: parsing again changes nothing.
            const int body = run.body.size();
            check(parser.parse(&run.body) == step);
            check(run.body.size() == body);
            run.end = step;
            run.left = parser.pendingBytes() + (answer.size() - fed);
            return run;
        }
        if (fed == answer.size()) {
            run.end = step;
            return run;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t seed = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    const bool bodyless = (seed & 1u) != 0;
    const QByteArray answer =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 4), static_cast<int>(size - 4));

    const Run whole = parseInPieces(answer, bodyless, [] { return 0; });
    // Piece sizes from a small generator: half of them short (down to one
    // byte), the others up to 4 KiB.
    uint32_t state = seed | 1u;
    const Run split = parseInPieces(answer, bodyless, [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (state & 1u) == 0 ? int((state >> 20) & 4095u) + 1 : int((state >> 8) & 15u) + 1;
    });

    check(split.head == whole.head);
    check(split.status == whole.status);
    check(split.reason == whole.reason);
    check(split.minorVersion == whole.minorVersion);
    check(split.fields == whole.fields);
    check(split.keepAlive == whole.keepAlive);
    check(split.contentLength == whole.contentLength);
    check(split.body == whole.body);
    check(split.end == whole.end);
    if (whole.end == Step::Done)
        check(split.left == whole.left);
    return 0;
}
