/*
 * Plays a MongoDB server on loopback for tests: it speaks enough of the wire protocol for a driver
 * to shake hands, log in, insert and list, with all data held in memory. Bytes reaching a
 * Connection are cut into messages, parsed into a WireRequest, recorded, then dispatched to a
 * handler whose BSON reply goes back on the same socket. SharedState joins the two threads:
 * connections change it on the server thread while MongoTestServer's methods script failures and
 * read results from the test's side, under one mutex or through atomics. Input that cannot be
 * parsed ends its connection and leaves a rejection text behind.
 */
#include "tests/support/MongoTestServer.h"

#include "tests/support/LoopbackServerThread.h"
#include "tests/support/OwnedBson.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <bson/bson.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace testsupport {

namespace {

// What the server tells the driver in its handshake, and what it enforces.
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// Also the bound onReadyRead() puts on a message's length prefix, so a larger announced message is
// refused before its bytes are gathered.
constexpr int32_t kMaxMessageSizeBytes = 48000000;
// insert() enforces this too: 100000 documents pass, 100001 are refused with code 2.
constexpr int32_t kMaxWriteBatchSize = 100000;
constexpr int32_t kMinWireVersion = 0;
// The driver picks its message format and commands from the advertised range; a maximum of 6 or
// more is what lets it send OP_MSG.
constexpr int32_t kMaxWireVersion = 13;
constexpr int32_t kLogicalSessionTimeoutMinutes = 30;
// Opcodes and OP_MSG flag bits of the wire protocol.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
// The low 16 flag bits are "required": a receiver must refuse the ones it does not know. The high
// 16 are optional by the protocol, but parseMessage() accepts only kExhaustAllowed among them.
constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;
// Four int32 values: message length, request id, the id being answered, and the opcode.
// parseMessage() reads them at offsets 4 and 12 on the strength of this layout.
constexpr size_t kHeaderBytes = 16;
// How deep documents and arrays may nest in a received document. libbson's
// validation recurses once per level, so a hostile document of a few MiB
// could otherwise exhaust the server thread's stack.
constexpr size_t kMaxNesting = 100;
// SCRAM-SHA-256: the iteration count the driver accepts at least.
constexpr int kScramIterations = 4096;

using BsonPtr = OwnedBson;

// Little-endian, built from the highest byte down, so neither host byte order nor alignment
// matters: 10 00 00 00 gives 16. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the bytes above it. The caller must have checked that four bytes are there.
int32_t readInt32(const char* data)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    return static_cast<int32_t>(value);
}

// Low byte first, the reverse of readInt32(): 2013 (0x7DD) becomes DD 07 00 00. Shifting is done
// on the unsigned value so that negative numbers keep their bit pattern.
void appendInt32(std::string* out, int32_t value)
{
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void appendInt64(std::string* out, int64_t value)
{
    const auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out->push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// CRC-32C (Castagnoli, reflected 0x82F63B78), the OP_MSG checksum.
uint32_t crc32c(const char* data, size_t size)
{
    // Entry i is what eight shift steps make of the byte i, so the loop below can take a byte at a
    // time. It is built once, on the first call.
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count; the final inversion belongs to the
    // same convention. Empty input therefore gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The names the server gives the codes it answers with.
const char* codeName(int code)
{
    switch (code) {
    case 2: return "BadValue";
    case 6: return "HostUnreachable";
    case 13: return "Unauthorized";
    case 18: return "AuthenticationFailed";
    case 50: return "MaxTimeMSExpired";
    case 59: return "CommandNotFound";
    case 64: return "WriteConcernFailed";
    case 89: return "NetworkTimeout";
    case 91: return "ShutdownInProgress";
    case 189: return "PrimarySteppedDown";
    case 334: return "MechanismUnavailable";
    case 10107: return "NotWritablePrimary";
    case 11000: return "DuplicateKey";
    case 11600: return "InterruptedAtShutdown";
    case 13435: return "NotPrimaryNoSecondaryOk";
    case 40571: return "Location40571";
    // A scripted code missing from this list still works, but the client sees this name for it;
    // add a case when a test depends on the name.
    default: return "UnknownError";
    }
}

// The text used when a scripted failure carries no message of its own, in error replies, write
// errors and write concern errors alike.
const char* defaultMessage(int code)
{
    switch (code) {
    case 18: return "Authentication failed.";
    case 64: return "waiting for replication timed out";
    case 10107: return "not primary";
    case 11000: return "E11000 duplicate key error";
    default: return "scripted failure";
    }
}

// A whole message as it arrived, taken apart. The documents are copies.
struct WireRequest {
    // Goes back in the reply's header as the id being answered, which is how the driver pairs the
    // two.
    int32_t requestId = 0;
    bool legacy = false;     // OP_QUERY (answered with OP_REPLY) instead of OP_MSG
    bool moreToCome = false; // OP_MSG: the client wants no answer
    std::string database;    // from the OP_QUERY namespace ("" for OP_MSG: "$db" of the body)
    std::string body;        // the command document (BSON bytes)
    // Kind 1 sections: identifier and documents (BSON bytes each).
    std::vector<std::pair<std::string, std::vector<std::string>>> sequences;
};

// True when no document, array or code scope in `document` lies deeper
// than kMaxNesting levels. Walks with a stack of its own, not by recursion;
// a malformed element ends the walk (bson_validate reports it afterwards).
bool nestingWithinLimit(const bson_t* document)
{
    struct Level {
        bson_iter_t iter; // over-aligned: kept in a struct to make an array of it
    };
    // The outermost document takes slot 0 and depth may reach kMaxNesting, so 100 levels below it
    // need 101 slots.
    Level stack[kMaxNesting + 1];
    size_t depth = 0;
    if (!bson_iter_init(&stack[0].iter, document))
        return true;
    for (;;) {
        // A reference, not a copy: the advance made by bson_iter_next() must stay in the stack, so
        // that the walk resumes behind a nested document once that document is finished.
        bson_iter_t& top = stack[depth].iter;
        if (!bson_iter_next(&top)) {
            // The current level is used up. At depth 0 the whole document has been walked;
            // otherwise the parent goes on with its next element.
            if (depth == 0)
                return true;
            --depth;
            continue;
        }
        bson_iter_t child;
        bool nested = false;
        if (BSON_ITER_HOLDS_DOCUMENT(&top) || BSON_ITER_HOLDS_ARRAY(&top)) {
            nested = bson_iter_recurse(&top, &child);
        } else if (BSON_ITER_HOLDS_CODEWSCOPE(&top)) {
            uint32_t codeLength = 0;
            uint32_t scopeLength = 0;
            const uint8_t* scope = nullptr;
            // The scope of a code element is a document as well, so it counts as a level. The
            // child iterator points at the raw bytes and not at scopeDocument, so it stays usable
            // after that local is gone.
            bson_iter_codewscope(&top, &codeLength, &scopeLength, &scope);
            bson_t scopeDocument;
            nested = scope && bson_init_static(&scopeDocument, scope, scopeLength)
                     && bson_iter_init(&child, &scopeDocument);
        }
        // Scalars, and containers that could not be opened, are simply stepped over.
        if (!nested)
            continue;
        // Checked before the push, which would otherwise write past the stack: with depth at 100,
        // one more nested container is refused.
        if (depth == kMaxNesting)
            return false;
        stack[++depth].iter = child;
    }
}

// One BSON document at data[offset...end): its length, checked against
// what is left, as a valid document. False (problem set) otherwise.
bool takeDocument(const char* data, size_t end, size_t* offset, std::string* document, std::string* problem)
{
    // Five bytes are the smallest BSON document: the int32 length and the closing zero. The caller
    // must keep *offset at or below `end`, since this unsigned subtraction would wrap.
    if (end - *offset < 5) {
        *problem = "a document's length runs past the end of its section";
        return false;
    }
    const int32_t length = readInt32(data + *offset);
    // The test for less than 5 comes first, so a negative length never reaches the cast to size_t,
    // where it would turn into a huge number. The cap works out at 16777216 + 16384 = 16793600
    // bytes, a little above the object size told to the driver.
    if (length < 5 || static_cast<size_t>(length) > end - *offset || length > kMaxBsonObjectSize + 16 * 1024) {
        *problem = "a document length of " + std::to_string(length) + " does not fit the message";
        return false;
    }
    bson_t view;
    // The view only borrows the message's bytes; nothing is copied until all checks have passed.
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(data + *offset), static_cast<size_t>(length))) {
        *problem = "a document that is not BSON";
        return false;
    }
    // Has to come before bson_validate(), whose recursion this limit bounds.
    if (!nestingWithinLimit(&view)) {
        *problem = "a document nested deeper than " + std::to_string(kMaxNesting) + " levels";
        return false;
    }
    size_t errorOffset = 0;
    // Without flags only the structure is checked, so keys such as "$db" or dotted names pass.
    if (!bson_validate(&view, BSON_VALIDATE_NONE, &errorOffset)) {
        *problem = "a document whose content is not valid BSON (at byte " + std::to_string(errorOffset) + ")";
        return false;
    }
    // The output and the offset change only on success; after a failure the offset still points at
    // the bad document.
    document->assign(data + *offset, static_cast<size_t>(length));
    *offset += static_cast<size_t>(length);
    return true;
}

// A zero-terminated string at data[offset...end).
bool takeCString(const char* data, size_t end, size_t* offset, std::string* text, std::string* problem)
{
    // The search is bounded by `end`, so a missing zero is reported instead of the read running on
    // into the next section or past the message.
    const void* zero = std::memchr(data + *offset, 0, end - *offset);
    if (!zero) {
        *problem = "a name without its terminating zero";
        return false;
    }
    // The length leaves out the zero, while the offset moves past it: for "ab" the text is 2 bytes
    // and the offset grows by 3.
    const size_t length = static_cast<size_t>(static_cast<const char*>(zero) - (data + *offset));
    text->assign(data + *offset, length);
    *offset += length + 1;
    return true;
}

// Takes a whole message apart (its length was checked against the header
// by the caller). False, with the reason, when it is malformed or of a kind
// the server does not serve.
bool parseMessage(const QByteArray& message, WireRequest* request, std::string* problem)
{
    const char* data = message.constData();
    const auto size = static_cast<size_t>(message.size());
    // These fixed offsets need a whole header, which onReadyRead() ensures by refusing any length
    // below kHeaderBytes.
    request->requestId = readInt32(data + 4);
    const int32_t opCode = readInt32(data + 12);
    size_t offset = kHeaderBytes;
    // The older form, laid out as flags, zero-terminated namespace, skip and return counts, the
    // query document, and perhaps a document of field names.
    if (opCode == kOpQuery) {
        request->legacy = true;
        if (size - offset < 4) {
            *problem = "an OP_QUERY without flags";
            return false;
        }
        offset += 4; // flags
        std::string fullName;
        if (!takeCString(data, size, &offset, &fullName, problem))
            return false;
        if (size - offset < 8) {
            *problem = "an OP_QUERY without skip and return counts";
            return false;
        }
        offset += 8;
        std::string query;
        if (!takeDocument(data, size, &offset, &query, problem))
            return false;
        // The optional field selection is parsed only to step over it. Whatever is left after it
        // makes the message malformed.
        std::string fields;
        if (offset < size && !takeDocument(data, size, &offset, &fields, problem))
            return false;
        if (offset != size) {
            *problem = "bytes after the documents of an OP_QUERY";
            return false;
        }
        static const std::string kCommandSuffix = ".$cmd";
        // "admin.$cmd" yields database "admin". A bare ".$cmd" has the suffix's own length and is
        // refused by the first test, as its database name would be empty.
        if (fullName.size() <= kCommandSuffix.size()
            || fullName.compare(fullName.size() - kCommandSuffix.size(), kCommandSuffix.size(), kCommandSuffix) != 0) {
            *problem = "an OP_QUERY on \"" + fullName + "\", which is no command namespace";
            return false;
        }
        request->database = fullName.substr(0, fullName.size() - kCommandSuffix.size());
        // A command with read preference comes wrapped as { $query: {...}, ... }.
        bson_t view;
        // The result needs no check, because takeDocument() has already accepted these same bytes.
        bson_init_static(&view, reinterpret_cast<const uint8_t*>(query.data()), query.size());
        bson_iter_t iter;
        if (bson_iter_init_find(&iter, &view, "$query") && BSON_ITER_HOLDS_DOCUMENT(&iter)) {
            uint32_t length = 0;
            const uint8_t* inner = nullptr;
            bson_iter_document(&iter, &length, &inner);
            // `inner` points into query's own bytes, so `view`, `iter` and `inner` are all stale
            // after this assignment.
            query.assign(reinterpret_cast<const char*>(inner), length);
        }
        request->body = std::move(query);
        return true;
    }
    if (opCode != kOpMsg) {
        *problem = "opcode " + std::to_string(opCode) + ", which the server does not serve";
        return false;
    }
    if (size - offset < 4) {
        *problem = "an OP_MSG without flags";
        return false;
    }
    const auto flags = static_cast<uint32_t>(readInt32(data + offset));
    offset += 4;
    // Collects required bits outside the two known ones. Flags of 4 (bit 2) are refused here; bit
    // 17 is caught by the second half of the test below. Bit 16 is let through without effect,
    // since the replies carry no flags.
    const uint32_t unknownRequired = flags & 0xffffu & ~(kChecksumPresent | kMoreToCome);
    if (unknownRequired != 0 || (flags & ~(0xffffu | kExhaustAllowed)) != 0) {
        *problem = "OP_MSG flag bits " + std::to_string(flags) + " the server does not know";
        return false;
    }
    // The sections stop here. With a checksum present its four bytes are cut off, so that the
    // section loop does not read them as another section.
    size_t end = size;
    if (flags & kChecksumPresent) {
        if (end - offset < 4) {
            *problem = "an OP_MSG too short for its checksum";
            return false;
        }
        end -= 4;
        const auto expected = static_cast<uint32_t>(readInt32(data + end));
        // The checksum covers everything before it, header included.
        if (crc32c(data, end) != expected) {
            *problem = "an OP_MSG whose checksum does not match";
            return false;
        }
    }
    request->moreToCome = (flags & kMoreToCome) != 0;
    bool haveBody = false;
    // Sections may come in any order; exactly one of kind 0 is required, and any number of kind 1
    // is taken.
    while (offset < end) {
        const char kind = data[offset++];
        if (kind == 0) {
            if (haveBody) {
                *problem = "an OP_MSG with two body sections";
                return false;
            }
            if (!takeDocument(data, end, &offset, &request->body, problem))
                return false;
            haveBody = true;
        } else if (kind == 1) {
            if (end - offset < 4) {
                *problem = "a document sequence without its size";
                return false;
            }
            const int32_t sectionSize = readInt32(data + offset);
            // The size counts its own four bytes, so 5 is the least: those four and the zero of an
            // empty identifier.
            if (sectionSize < 5 || static_cast<size_t>(sectionSize) > end - offset) {
                *problem = "a document sequence size of " + std::to_string(sectionSize) + " does not fit the message";
                return false;
            }
            // Computed before the offset moves past the size field, because the size includes that
            // field. Doing it after would put the end four bytes too far.
            const size_t sectionEnd = offset + static_cast<size_t>(sectionSize);
            offset += 4;
            std::pair<std::string, std::vector<std::string>> sequence;
            if (!takeCString(data, sectionEnd, &offset, &sequence.first, problem))
                return false;
            // Reading is bounded by sectionEnd and not by `end`, so a document cannot reach into
            // the following section; the loop thus ends exactly on the boundary.
            while (offset < sectionEnd) {
                std::string document;
                if (!takeDocument(data, sectionEnd, &offset, &document, problem))
                    return false;
                sequence.second.push_back(std::move(document));
            }
            request->sequences.push_back(std::move(sequence));
        } else {
            *problem = "an OP_MSG section of kind " + std::to_string(static_cast<int>(kind));
            return false;
        }
    }
    if (!haveBody) {
        *problem = "an OP_MSG without a body section";
        return false;
    }
    return true;
}

// The whole reply message to `requestId`.
std::string replyMessage(int32_t responseTo, bool legacy, const bson_t* document, int32_t requestId)
{
    // `responseTo` is the id from the client's request, and `requestId` is the server's own number
    // for this reply.
    std::string out;
    appendInt32(&out, 0); // length, set below
    appendInt32(&out, requestId);
    appendInt32(&out, responseTo);
    // Before the document, the legacy form adds 20 bytes to the header and the OP_MSG form adds 5.
    // A 5-byte empty document therefore makes a message of 41 or 26 bytes.
    if (legacy) {
        appendInt32(&out, kOpReply);
        appendInt32(&out, 0); // response flags
        appendInt64(&out, 0); // cursor id
        appendInt32(&out, 0); // starting from
        appendInt32(&out, 1); // number returned
    } else {
        appendInt32(&out, kOpMsg);
        appendInt32(&out, 0); // flag bits
        out.push_back('\0');  // kind 0: body
    }
    out.append(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
    const auto length = static_cast<int32_t>(out.size());
    // The length counts the whole message, its own field included, so it can only be filled in
    // once everything is appended. It goes over the four zero bytes written first.
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(length) >> (8 * i)) & 0xff);
    return out;
}

// { ok: 0, errmsg, code, codeName }.
BsonPtr errorReply(int code, const std::string& message)
{
    BsonPtr reply;
    BSON_APPEND_DOUBLE(reply.get(), "ok", 0.0);
    BSON_APPEND_UTF8(reply.get(), "errmsg", message.empty() ? defaultMessage(code) : message.c_str());
    BSON_APPEND_INT32(reply.get(), "code", code);
    BSON_APPEND_UTF8(reply.get(), "codeName", codeName(code));
    return reply;
}

// Takes the key first, as SCRAM's formulas are written, whereas Qt's function wants the message
// first. Swapping the two would compile and fail every login.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The value of attribute `name` ("r" in "r=abc,s=...") of a SCRAM message.
std::optional<std::string> scramAttribute(const std::string& message, char name)
{
    size_t start = 0;
    // `<=` because a trailing comma leaves start equal to the size, a position that find() and
    // substr() still accept; the last item is then empty and the loop breaks.
    while (start <= message.size()) {
        const size_t comma = message.find(',', start);
        const std::string item = message.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An attribute with an empty value, such as "r=", is found and gives an empty string,
        // which differs from not being there; a caller that needs a value must test for that.
        if (item.size() >= 2 && item[0] == name && item[1] == '=')
            return item.substr(2);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return std::nullopt;
}

// A SCRAM user name with its escapes (=2C, =3D) undone.
std::string scramUnescape(const std::string& name)
{
    std::string out;
    // One pass, so an unescaped character is not read again: "=3D2C" becomes "=2C", not a comma.
    // Adding 2 together with the loop's own step skips the three characters of an escape. Any
    // other use of "=" is copied unchanged.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 3, "=2C") == 0) {
            out += ',';
            i += 2;
        } else if (name.compare(i, 3, "=3D") == 0) {
            out += '=';
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The keys of the one user, derived once from its password.
struct ScramKeys {
    QByteArray salt;
    // Hash of the client key: enough to check a client's proof, while serverKey signs the server's
    // answer.
    QByteArray storedKey;
    QByteArray serverKey;
    QByteArray clientKey;
};

// insert() adds to both members under the mutex, and they must stay in step: an id without its
// document would make later inserts fail as duplicates. Documents lacking an _id appear only in
// the list and may repeat.
struct StoredCollection {
    std::vector<std::string> documents; // BSON bytes, in arrival order
    std::set<std::string> ids;          // the encoded _id of each document that has one
};

// The _id of a document as a comparable key ({ "": value } in BSON), or
// nothing when it has none.
std::optional<std::string> idKeyOf(const bson_t* document, std::string* shown)
{
    // Only the value is encoded again, under an empty name, so keys are equal when type and bytes
    // are equal. An int32 1 and an int64 1 are therefore different ids here. `shown` gets the JSON
    // form for the duplicate key message and is left alone when there is no _id.
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, document, "_id"))
        return std::nullopt;
    BsonPtr key = BsonPtr();
    bson_append_iter(key.get(), "", 0, &iter);
    *shown = relaxedJson(key.get());
    return std::string(reinterpret_cast<const char*>(bson_get_data(key.get())), key.get()->len);
}

bool isHandshake(const std::string& name)
{
    return name == "hello" || name == "isMaster" || name == "ismaster";
}

// What the test thread and the server thread share. Owned by
// MongoTestServer::Impl, which outlives every server thread it starts.
struct SharedState {
    // The keys are derived before a server thread exists and do not change afterwards, which is
    // why they and the options are read without the mutex.
    explicit SharedState(MongoServerOptions settings) : options(std::move(settings))
    {
        if (!options.username.empty()) {
            QByteArray salt(28, '\0'); // the length the driver expects for SHA-256
            for (char& byte : salt)
                byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
            keys.salt = salt;
            // The slow step of 4096 iterations gives 32 bytes, from which the keys follow: the
            // client key and the server key are HMACs of it over fixed texts, and the stored key
            // is the hash of the client key.
            const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
                QCryptographicHash::Sha256, QByteArray::fromStdString(options.password), salt, kScramIterations, 32);
            keys.clientKey = hmacSha256(salted, "Client Key");
            keys.storedKey = sha256(keys.clientKey);
            keys.serverKey = hmacSha256(salted, "Server Key");
        }
    }

    // The next failure for command `name`, taken from the script.
    // An empty name in the script matches every command but the handshake
    // and endSessions; any spelling of the handshake matches the others.
    std::optional<MongoFailure> takeFailure(const std::string& name)
    {
        const bool handshake = isHandshake(name);
        std::lock_guard<std::mutex> lock(mutex);
        // The first match in script order wins, so failures queued for one command are served in
        // the order they were added.
        for (auto it = script.begin(); it != script.end(); ++it) {
            // A script entry for "hello" also hits a driver that sends "isMaster". An entry
            // without a name skips both, so that a connection can still be set up before the
            // failure strikes.
            const bool matches = it->command.empty() ? !handshake && name != "endSessions"
                                                     : it->command == name || (handshake && isHandshake(it->command));
            if (!matches)
                continue;
            // Copied first, because the entry may be erased on the next line.
            MongoFailure failure = *it;
            // A positive count runs down and the entry goes at zero: with times 2, two commands
            // fail and the third is served. A negative count is not touched and lasts until
            // clearFailures().
            if (it->times > 0 && --it->times == 0)
                script.erase(it);
            return failure;
        }
        return std::nullopt;
    }

    // serve() calls this before it answers, so a client that has its reply can rely on the command
    // being listed.
    void record(MongoCommand command)
    {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(std::move(command));
    }

    // db.collection, or null; the caller holds mutex.
    const StoredCollection* findLocked(const std::string& database, const std::string& collection) const
    {
        // The pointer is good only while the caller keeps the mutex, since clearDocuments() can
        // destroy what it points at.
        const auto db = databases.find(database);
        if (db == databases.end())
            return nullptr;
        const auto found = db->second.find(collection);
        return found == db->second.end() ? nullptr : &found->second;
    }

    void reject(const std::string& why)
    {
        std::lock_guard<std::mutex> lock(mutex);
        rejections.push_back(why);
    }

    const MongoServerOptions options;
    ScramKeys keys; // set by the constructor only

    mutable std::mutex mutex;
    // Database name, then collection name. The maps are sorted, so the list commands answer in
    // name order and not in order of creation.
    std::map<std::string, std::map<std::string, StoredCollection>> databases; // guarded by mutex
    std::deque<MongoFailure> script;     // guarded by mutex
    std::vector<MongoCommand> commands;  // guarded by mutex
    std::vector<std::string> rejections; // guarded by mutex
    std::atomic<size_t> connections{0};  // accepted so far; also numbers them
    // Raised by Listener::incomingConnection() and lowered by the Connection destructor; the two
    // must stay paired.
    std::atomic<size_t> openConnections{0};
    std::atomic<size_t> authentications{0};
    std::atomic<size_t> failedAuthentications{0};
    std::atomic<int32_t> nextReplyId{1};
};

// What becomes of one request.
struct Outcome {
    // Reply sends everything, CloseMidReply sends the first half and disconnects, and Hold sends
    // nothing but leaves the connection open.
    enum class Action { Reply, CloseMidReply, Hold };
    Action action = Action::Reply;
    BsonPtr reply;
};

// One accepted connection and its socket. Lives on the server thread,
// child of the Listener; deletes itself (deleteLater) when the socket
// closes.
class Connection : public QObject {
public:
    Connection(SharedState* shared, size_t id, QObject* parent) : QObject(parent), m_shared(shared), m_id(id) {}

    // Gives back the count taken in incomingConnection(), also when the connection is deleted at
    // once because its socket could not be set up.
    ~Connection() override { m_shared->openConnections.fetch_sub(1, std::memory_order_acq_rel); }

    // Takes over `socket` (made a child of this); for TLS, `ssl` is the
    // same socket, whose server handshake is started.
    void attach(QTcpSocket* socket, QSslSocket* ssl)
    {
        m_socket = socket;
        socket->setParent(this);
        // The signals are connected before the TLS handshake starts, so that a handshake that
        // fails is noticed and the connection removed.
        QObject::connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        QObject::connect(socket, &QTcpSocket::disconnected, this, &Connection::onClosed);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &Connection::onError);
        if (ssl)
            ssl->startServerEncryption();
    }

private:
    // An error alone does not end the connection; it must also have left the socket unconnected.
    // Otherwise the disconnected signal does the cleaning up.
    void onError(QAbstractSocket::SocketError)
    {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            onClosed();
    }

    // Can be reached from the disconnected signal, from onError() and from reject(), possibly for
    // the same close; m_gone lets only the first one through. The deletion is deferred because a
    // caller further up the stack may still be using this object or its socket.
    void onClosed()
    {
        if (m_gone)
            return;
        m_gone = true;
        m_closing = true;
        deleteLater();
    }

    void onReadyRead()
    {
        // Read before the state is tested, so that the socket is drained even when the data is
        // then dropped.
        const QByteArray data = m_socket->readAll();
        if (m_closing || m_held)
            return; // a held connection reads and drops what comes after
        m_buffer.append(data);
        // One signal may bring several messages or part of one. The flags are tested again each
        // time round because serve() can set them, and four bytes are needed to learn a length.
        while (!m_closing && !m_held && m_buffer.size() >= 4) {
            const int32_t length = readInt32(m_buffer.constData());
            // Tested before waiting for the rest, so that an impossible length, negative ones
            // included, ends the connection now and does not leave it waiting for bytes that may
            // never come.
            if (length < static_cast<int32_t>(kHeaderBytes) || length > kMaxMessageSizeBytes) {
                reject("a message length of " + std::to_string(length) + " (allowed: 16 to "
                       + std::to_string(kMaxMessageSizeBytes) + ")");
                return;
            }
            // Part of a message stays buffered: with 60 of 100 bytes here, the next readyRead adds
            // to them and the length is read afresh.
            if (m_buffer.size() < length)
                return;
            const QByteArray message = m_buffer.left(length);
            m_buffer.remove(0, length);
            WireRequest request;
            std::string problem;
            if (!parseMessage(message, &request, &problem)) {
                reject(problem);
                return;
            }
            serve(request);
        }
    }

    // A malformed message: nothing after it can be trusted to be in step.
    void reject(const std::string& why)
    {
        // The reason is stored before the socket goes down, so a test that sees the connection
        // drop finds it. m_closing is set before abort(), which can emit disconnected, and so run
        // onClosed(), within the call; the last line then does nothing.
        m_shared->reject(why);
        m_buffer.clear();
        m_closing = true;
        m_socket->abort();
        onClosed();
    }

    void serve(const WireRequest& request)
    {
        bson_t body;
        // The view borrows request.body, which outlives this call, and parseMessage() has checked
        // its bytes.
        bson_init_static(&body, reinterpret_cast<const uint8_t*>(request.body.data()), request.body.size());
        bson_iter_t first;
        MongoCommand command;
        command.connection = m_id;
        command.json = relaxedJson(&body);
        command.database = request.database;
        // OP_MSG names its database inside the body, while the legacy form has it in the namespace
        // already taken apart.
        if (!request.legacy) {
            bson_iter_t db;
            if (bson_iter_init_find(&db, &body, "$db") && BSON_ITER_HOLDS_UTF8(&db))
                command.database = bson_iter_utf8(&db, nullptr);
        }
        Outcome outcome;
        // The command's name is the key of the first element, so key order matters. An empty body
        // is recorded with an empty name and answered with code 59.
        if (!bson_iter_init(&first, &body) || !bson_iter_next(&first)) {
            m_shared->record(command);
            outcome.reply = errorReply(59, "no command: the body is empty");
        } else {
            command.name = bson_iter_key(&first);
            m_shared->record(command);
            if (!request.legacy && command.database.empty())
                outcome.reply = errorReply(40571, "OP_MSG requests require a $db argument");
            else
                outcome = dispatch(command.name, command.database, &body, request);
        }
        // The command has been recorded and carried out by now; only the answer is left out. A
        // scripted failure was used up as well, but Hold and CloseMidReply have no effect on such
        // a request.
        if (request.moreToCome)
            return;
        const std::string bytes = replyMessage(
            request.requestId, request.legacy, outcome.reply.get(),
            m_shared->nextReplyId.fetch_add(1, std::memory_order_relaxed));
        switch (outcome.action) {
        case Outcome::Action::Reply:
            m_socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
            break;
        case Outcome::Action::CloseMidReply:
            // With a reply of 100 bytes the client gets 50 and then the end of the stream.
            // disconnectFromHost() sends what is pending before it closes, where abort() would
            // drop it.
            m_socket->write(bytes.data(), static_cast<qint64>(bytes.size() / 2));
            m_closing = true;
            m_socket->disconnectFromHost();
            break;
        case Outcome::Action::Hold:
            // The client is left waiting on an open connection. Requests already buffered are
            // dropped here, and onReadyRead() drops later ones.
            m_held = true;
            m_buffer.clear();
            break;
        }
    }

    Outcome dispatch(const std::string& name, const std::string& database, const bson_t* body,
                     const WireRequest& request)
    {
        Outcome outcome;
        // Comes before the login and name checks, so a scripted failure also hits commands that
        // would have been refused anyway.
        const std::optional<MongoFailure> failure = m_shared->takeFailure(name);
        if (failure) {
            switch (failure->kind) {
            // The command is not carried out: a held insert stores nothing.
            case MongoFailure::Kind::Hold:
                outcome.action = Outcome::Action::Hold;
                return outcome;
            case MongoFailure::Kind::CommandError:
                outcome.reply = errorReply(failure->code, failure->message);
                return outcome;
            case MongoFailure::Kind::WriteError:
                // Only an insert reply has a place for errors per document, so insert() handles
                // this kind itself. For other commands it becomes a plain command error.
                if (name != "insert") {
                    outcome.reply = errorReply(failure->code, failure->message);
                    return outcome;
                }
                break;
            // The command still runs. An insert stores its documents although the client cannot
            // read the outcome, which is the case a retrying client has to cope with.
            case MongoFailure::Kind::CloseMidReply:
                outcome.action = Outcome::Action::CloseMidReply;
                break;
            case MongoFailure::Kind::WriteConcernError:
                break;
            }
        }
        // What a client needs before it can log in, together with ping and endSessions. Other
        // commands get code 13 until this connection has authenticated, provided a user name is
        // configured.
        const bool open = isHandshake(name) || name == "ping"
                          || name == "saslStart" || name == "saslContinue" || name == "endSessions";
        if (!m_shared->options.username.empty() && !m_authenticated && !open) {
            outcome.reply = errorReply(13, "command " + name + " requires authentication");
            return outcome;
        }
        if (isHandshake(name))
            hello(name, body, outcome.reply.get());
        else if (name == "ping" || name == "endSessions")
            BSON_APPEND_DOUBLE(outcome.reply.get(), "ok", 1.0);
        else if (name == "insert")
            insert(database, body, request, failure, &outcome);
        else if (name == "listDatabases")
            listDatabases(outcome.reply.get());
        else if (name == "listCollections")
            listCollections(database, body, outcome.reply.get());
        else if (name == "saslStart")
            outcome.reply = saslStart(body);
        else if (name == "saslContinue")
            outcome.reply = saslContinue(body);
        else
            outcome.reply = errorReply(59, "no such command: '" + name + "'");
        // insert() adds its own write concern error, so it is left out here to keep the field from
        // appearing twice.
        if (failure && failure->kind == MongoFailure::Kind::WriteConcernError && name != "insert")
            appendWriteConcernError(outcome.reply.get(), *failure);
        return outcome;
    }

    void hello(const std::string& name, const bson_t* body, bson_t* reply)
    {
        // The answer's key follows the spelling of the question: "hello" gets isWritablePrimary,
        // the two older names get ismaster.
        if (name == "hello")
            BSON_APPEND_BOOL(reply, "isWritablePrimary", true);
        else
            BSON_APPEND_BOOL(reply, "ismaster", true);
        BSON_APPEND_BOOL(reply, "helloOk", true);
        BSON_APPEND_INT32(reply, "maxBsonObjectSize", kMaxBsonObjectSize);
        BSON_APPEND_INT32(reply, "maxMessageSizeBytes", kMaxMessageSizeBytes);
        BSON_APPEND_INT32(reply, "maxWriteBatchSize", kMaxWriteBatchSize);
        BSON_APPEND_DATE_TIME(reply, "localTime", QDateTime::currentMSecsSinceEpoch());
        BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", kLogicalSessionTimeoutMinutes);
        // The same number as in the recorded MongoCommand, so a test can tie commands to a
        // connection.
        BSON_APPEND_INT32(reply, "connectionId", static_cast<int32_t>(m_id));
        BSON_APPEND_INT32(reply, "minWireVersion", kMinWireVersion);
        BSON_APPEND_INT32(reply, "maxWireVersion", kMaxWireVersion);
        BSON_APPEND_BOOL(reply, "readOnly", false);
        // saslSupportedMechs: "db.user" asks which mechanisms the user has.
        bson_iter_t iter;
        if (!m_shared->options.username.empty() && bson_iter_init_find(&iter, body, "saslSupportedMechs")
            && BSON_ITER_HOLDS_UTF8(&iter)) {
            const std::string asked = bson_iter_utf8(&iter, nullptr);
            const size_t dot = asked.find('.');
            // Split at the first dot: "admin.bob" asks about "bob", and a user name with dots of
            // its own stays whole. For another user the field is left out, not sent empty.
            if (dot != std::string::npos && asked.substr(dot + 1) == m_shared->options.username) {
                bson_t mechanisms;
                BSON_APPEND_ARRAY_BEGIN(reply, "saslSupportedMechs", &mechanisms);
                BSON_APPEND_UTF8(&mechanisms, "0", "SCRAM-SHA-256");
                bson_append_array_end(reply, &mechanisms);
            }
        }
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    }

    // Goes beside the command's own result and does not replace it, so an insert can report its
    // documents as written and still carry this error.
    static void appendWriteConcernError(bson_t* reply, const MongoFailure& failure)
    {
        bson_t error;
        BSON_APPEND_DOCUMENT_BEGIN(reply, "writeConcernError", &error);
        BSON_APPEND_INT32(&error, "code", failure.code);
        BSON_APPEND_UTF8(&error, "codeName", codeName(failure.code));
        BSON_APPEND_UTF8(&error, "errmsg",
                         failure.message.empty() ? defaultMessage(failure.code) : failure.message.c_str());
        bson_append_document_end(reply, &error);
    }

    // All refusals come before the storage is touched, so a command answered with code 2 leaves no
    // trace in it. After that the reply has ok 1 even if documents failed; the failures are in
    // writeErrors.
    void insert(const std::string& database, const bson_t* body, const WireRequest& request,
                const std::optional<MongoFailure>& failure, Outcome* outcome)
    {
        bson_iter_t iter;
        if (!bson_iter_init_find(&iter, body, "insert") || !BSON_ITER_HOLDS_UTF8(&iter)) {
            outcome->reply = errorReply(2, "the collection name of insert must be a string");
            return;
        }
        const std::string collection = bson_iter_utf8(&iter, nullptr);
        if (collection.empty()) {
            outcome->reply = errorReply(2, "the collection name of insert is empty");
            return;
        }
        // Ordered, which is the default, stops at the first failing document; unordered skips it
        // and carries on.
        bool ordered = true;
        if (bson_iter_init_find(&iter, body, "ordered"))
            ordered = bson_iter_as_bool(&iter);

        // The documents: a "documents" sequence (OP_MSG), else the array in
        // the body.
        std::vector<std::string> documents;
        bool found = false;
        // Several sequences of this name are joined in order. The array in the body is looked at
        // only when there was none.
        for (const auto& sequence : request.sequences) {
            if (sequence.first == "documents") {
                documents.insert(documents.end(), sequence.second.begin(), sequence.second.end());
                found = true;
            }
        }
        if (!found && bson_iter_init_find(&iter, body, "documents") && BSON_ITER_HOLDS_ARRAY(&iter)) {
            bson_iter_t element;
            bson_iter_recurse(&iter, &element);
            while (bson_iter_next(&element)) {
                if (!BSON_ITER_HOLDS_DOCUMENT(&element)) {
                    outcome->reply = errorReply(2, "every element of documents must be a document");
                    return;
                }
                uint32_t length = 0;
                const uint8_t* data = nullptr;
                bson_iter_document(&element, &length, &data);
                documents.emplace_back(reinterpret_cast<const char*>(data), length);
            }
            found = true;
        }
        if (!found || documents.empty() || documents.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
            outcome->reply = errorReply(2, "insert needs 1 to " + std::to_string(kMaxWriteBatchSize) + " documents");
            return;
        }

        bson_t* reply = outcome->reply.get();
        bson_t writeErrors;
        // Collected apart from the reply, since "n" is written first and is known only after the
        // loop. Being initialised here, it must reach the bson_destroy() below; the reply gets a
        // copy.
        bson_init(&writeErrors);
        uint32_t errorCount = 0;
        int32_t inserted = 0;
        // Two numberings: the array key counts errors, while `index` is the position in the batch.
        // If documents 3 and 7 fail, the entries are "0" and "1" with index 3 and 7.
        const auto addWriteError = [&](size_t index, int code, const std::string& message) {
            char keyBuffer[16];
            const char* key = nullptr;
            bson_uint32_to_string(errorCount++, &key, keyBuffer, sizeof(keyBuffer));
            bson_t entry;
            bson_append_document_begin(&writeErrors, key, -1, &entry);
            BSON_APPEND_INT32(&entry, "index", static_cast<int32_t>(index));
            BSON_APPEND_INT32(&entry, "code", code);
            BSON_APPEND_UTF8(&entry, "errmsg", message.c_str());
            bson_append_document_end(&writeErrors, &entry);
        };
        {
            // Held for the whole batch, so a test thread sees either none of it or all that was
            // stored.
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // Creates the database and the collection when they are new, even if every document
            // then fails, so the collection is listed afterwards.
            StoredCollection& stored = m_shared->databases[database][collection];
            for (size_t i = 0; i < documents.size(); ++i) {
                // A scripted write error hits only the first document. Of three new documents, an
                // unordered insert stores two and reports index 0; an ordered one stores none.
                if (i == 0 && failure && failure->kind == MongoFailure::Kind::WriteError) {
                    addWriteError(i, failure->code,
                                  failure->message.empty() ? defaultMessage(failure->code) : failure->message);
                    if (ordered)
                        break;
                    continue;
                }
                bson_t document;
                bson_init_static(&document, reinterpret_cast<const uint8_t*>(documents[i].data()),
                                 documents[i].size());
                std::string shownId;
                const std::optional<std::string> id = idKeyOf(&document, &shownId);
                // Ids are added as the loop goes, so a repeat within the same batch is caught too.
                if (id && stored.ids.count(*id) != 0) {
                    addWriteError(i, 11000,
                                  "E11000 duplicate key error collection: " + database + "." + collection
                                      + " index: _id_ dup key: " + shownId);
                    if (ordered)
                        break;
                    continue;
                }
                // A document without an _id is stored as it came; none is made up for it.
                if (id)
                    stored.ids.insert(*id);
                stored.documents.push_back(documents[i]);
                ++inserted;
            }
        }
        BSON_APPEND_INT32(reply, "n", inserted);
        // Left out when nothing failed: a writeErrors field stands for at least one failure.
        if (errorCount > 0)
            BSON_APPEND_ARRAY(reply, "writeErrors", &writeErrors);
        bson_destroy(&writeErrors);
        if (failure && failure->kind == MongoFailure::Kind::WriteConcernError)
            appendWriteConcernError(reply, *failure);
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    }

    void listDatabases(bson_t* reply)
    {
        bson_t list;
        BSON_APPEND_ARRAY_BEGIN(reply, "databases", &list);
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            uint32_t index = 0;
            for (const auto& database : m_shared->databases) {
                if (database.second.empty())
                    continue;
                char keyBuffer[16];
                const char* key = nullptr;
                // The index grows only for entries written, which keeps the array keys "0", "1",
                // "2" without gaps when something is skipped.
                bson_uint32_to_string(index++, &key, keyBuffer, sizeof(keyBuffer));
                bson_t entry;
                bson_append_document_begin(&list, key, -1, &entry);
                BSON_APPEND_UTF8(&entry, "name", database.first.c_str());
                BSON_APPEND_INT64(&entry, "sizeOnDisk", 4096);
                BSON_APPEND_BOOL(&entry, "empty", false);
                bson_append_document_end(&list, &entry);
            }
        }
        bson_append_array_end(reply, &list);
        BSON_APPEND_INT64(reply, "totalSize", 4096);
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    }

    void listCollections(const std::string& database, const bson_t* body, bson_t* reply)
    {
        std::optional<std::string> nameFilter;
        bson_iter_t iter;
        bson_iter_t name;
        // Only a string under filter.name narrows the list, by exact comparison. With any other
        // filter all collections are listed.
        if (bson_iter_init_find(&iter, body, "filter") && BSON_ITER_HOLDS_DOCUMENT(&iter)
            && bson_iter_recurse(&iter, &name) && bson_iter_find(&name, "name") && BSON_ITER_HOLDS_UTF8(&name))
            nameFilter = bson_iter_utf8(&name, nullptr);
        bson_t cursor;
        bson_t batch;
        BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &cursor);
        // A cursor id of 0 says that the first batch is everything, so the driver does not ask for
        // more; dispatch() has no command to answer that.
        BSON_APPEND_INT64(&cursor, "id", 0);
        BSON_APPEND_UTF8(&cursor, "ns", (database + ".$cmd.listCollections").c_str());
        BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // find() and not [], so that asking about an unknown database does not create it. The
            // answer is then an empty batch, not an error.
            const auto found = m_shared->databases.find(database);
            uint32_t index = 0;
            if (found != m_shared->databases.end()) {
                for (const auto& collection : found->second) {
                    if (nameFilter && *nameFilter != collection.first)
                        continue;
                    char keyBuffer[16];
                    const char* key = nullptr;
                    bson_uint32_to_string(index++, &key, keyBuffer, sizeof(keyBuffer));
                    bson_t entry;
                    bson_t options;
                    bson_append_document_begin(&batch, key, -1, &entry);
                    BSON_APPEND_UTF8(&entry, "name", collection.first.c_str());
                    BSON_APPEND_UTF8(&entry, "type", "collection");
                    BSON_APPEND_DOCUMENT_BEGIN(&entry, "options", &options);
                    bson_append_document_end(&entry, &options);
                    bson_append_document_end(&batch, &entry);
                }
            }
        }
        // Nested documents have to be closed from the inside out before their parent can be
        // appended to again.
        bson_append_array_end(&cursor, &batch);
        bson_append_document_end(reply, &cursor);
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    }

    // --- SCRAM-SHA-256

    // The payload of a sasl command as text; nothing when there is none.
    static std::optional<std::string> payloadOf(const bson_t* body)
    {
        bson_iter_t iter;
        if (!bson_iter_init_find(&iter, body, "payload"))
            return std::nullopt;
        // Both binary and string payloads are taken. The stored length is used, so the text need
        // not end at a zero byte.
        if (BSON_ITER_HOLDS_BINARY(&iter)) {
            bson_subtype_t subtype;
            uint32_t length = 0;
            const uint8_t* data = nullptr;
            bson_iter_binary(&iter, &subtype, &length, &data);
            return std::string(reinterpret_cast<const char*>(data), length);
        }
        if (BSON_ITER_HOLDS_UTF8(&iter)) {
            uint32_t length = 0;
            const char* text = bson_iter_utf8(&iter, &length);
            return std::string(text, length);
        }
        return std::nullopt;
    }

    static BsonPtr saslReply(bool done, const std::string& payload)
    {
        BsonPtr reply;
        // The id is fixed because a connection has at most one conversation at a time;
        // saslContinue() refuses any other number.
        BSON_APPEND_INT32(reply.get(), "conversationId", 1);
        BSON_APPEND_BOOL(reply.get(), "done", done);
        bson_append_binary(reply.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                           reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
        BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
        return reply;
    }

    // Drops the conversation, so the client has to begin again with saslStart; a second guess at
    // the same proof is not possible.
    BsonPtr authenticationFailed()
    {
        m_scramStep = ScramStep::None;
        m_shared->failedAuthentications.fetch_add(1, std::memory_order_acq_rel);
        return errorReply(18, "Authentication failed.");
    }

    BsonPtr saslStart(const bson_t* body)
    {
        m_scramStep = ScramStep::None;
        if (m_shared->options.username.empty())
            return authenticationFailed();
        bson_iter_t iter;
        // Counted as a failed login but answered with code 334, so a test can tell a wrong
        // mechanism from wrong credentials.
        if (!bson_iter_init_find(&iter, body, "mechanism") || !BSON_ITER_HOLDS_UTF8(&iter)
            || std::strcmp(bson_iter_utf8(&iter, nullptr), "SCRAM-SHA-256") != 0) {
            m_shared->failedAuthentications.fetch_add(1, std::memory_order_acq_rel);
            return errorReply(334, "only SCRAM-SHA-256 is enabled");
        }
        m_skipEmptyExchange = false;
        bson_iter_t options;
        // With this option the client wants the exchange to end with the server's final message,
        // which saves one empty round trip. It is reset above, so an earlier conversation's choice
        // does not carry over.
        if (bson_iter_init_find(&iter, body, "options") && BSON_ITER_HOLDS_DOCUMENT(&iter)
            && bson_iter_recurse(&iter, &options) && bson_iter_find(&options, "skipEmptyExchange"))
            m_skipEmptyExchange = bson_iter_as_bool(&options);
        const std::optional<std::string> payload = payloadOf(body);
        // client-first: "n,,n=user,r=nonce" (no channel binding, no authzid).
        if (!payload || payload->compare(0, 3, "n,,") != 0)
            return authenticationFailed();
        // Kept exactly as sent, escapes included, because both sides compute signatures over these
        // bytes. Only the name comparison uses the unescaped form.
        const std::string bare = payload->substr(3);
        const std::optional<std::string> user = scramAttribute(bare, 'n');
        const std::optional<std::string> nonce = scramAttribute(bare, 'r');
        if (!user || !nonce || nonce->empty() || scramUnescape(*user) != m_shared->options.username)
            return authenticationFailed();
        // 18 bytes make 24 base64 characters without padding, and that alphabet has no comma, so
        // the nonce fits into the comma-separated message.
        QByteArray serverNonce(18, '\0');
        for (char& byte : serverNonce)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        // The client's nonce comes first: the client checks that the combined one starts with its
        // own.
        m_nonce = *nonce + serverNonce.toBase64().toStdString();
        m_clientFirstBare = bare;
        m_serverFirst = "r=" + m_nonce + ",s=" + m_shared->keys.salt.toBase64().toStdString()
                        + ",i=" + std::to_string(kScramIterations);
        m_scramStep = ScramStep::SentServerFirst;
        return saslReply(false, m_serverFirst);
    }

    BsonPtr saslContinue(const bson_t* body)
    {
        bson_iter_t iter;
        if (!bson_iter_init_find(&iter, body, "conversationId") || bson_iter_as_int64(&iter) != 1)
            return authenticationFailed();
        const std::optional<std::string> payload = payloadOf(body);
        if (!payload)
            return authenticationFailed();
        // The proof was accepted in the round before; this answers the client's empty closing
        // message and ends the conversation.
        if (m_scramStep == ScramStep::SentServerFinal) {
            m_scramStep = ScramStep::None;
            return saslReply(true, std::string());
        }
        if (m_scramStep != ScramStep::SentServerFirst)
            return authenticationFailed();
        // client-final: "c=biws,r=nonce,p=proof".
        const size_t proofAt = payload->rfind(",p=");
        if (proofAt == std::string::npos)
            return authenticationFailed();
        const std::string withoutProof = payload->substr(0, proofAt);
        const std::optional<std::string> binding = scramAttribute(withoutProof, 'c');
        const std::optional<std::string> nonce = scramAttribute(withoutProof, 'r');
        // "biws" is the base64 form of "n,,", the one opening saslStart() accepts. The nonce must
        // be the whole combined one, which ties the proof to this conversation.
        if (!binding || *binding != "biws" || !nonce || *nonce != m_nonce)
            return authenticationFailed();
        const QByteArray proof = QByteArray::fromBase64(QByteArray::fromStdString(payload->substr(proofAt + 3)));
        // The text both sides sign: client-first without its "n,,", server-first, and client-final
        // without its proof, joined by commas. One changed byte in any of them fails the login.
        const QByteArray authMessage
            = QByteArray::fromStdString(m_clientFirstBare + "," + m_serverFirst + "," + withoutProof);
        const ScramKeys& keys = m_shared->keys;
        const QByteArray clientSignature = hmacSha256(keys.storedKey, authMessage);
        // Must come before the loop below, which indexes both arrays by the proof's size;
        // malformed base64 can decode to another length.
        if (proof.size() != clientSignature.size())
            return authenticationFailed();
        // The proof is the client key XORed with the signature, so the same XOR gives the key
        // back. Its hash has to equal the stored key.
        QByteArray clientKey(proof.size(), '\0');
        for (int i = 0; i < proof.size(); ++i)
            clientKey[i] = static_cast<char>(proof[i] ^ clientSignature[i]);
        if (sha256(clientKey) != keys.storedKey)
            return authenticationFailed();
        m_authenticated = true;
        m_shared->authentications.fetch_add(1, std::memory_order_acq_rel);
        // Made with the server key, this lets the client check that the server knows the password
        // as well.
        const std::string serverFinal = "v=" + hmacSha256(keys.serverKey, authMessage).toBase64().toStdString();
        // Without the skip option one more round follows, and `done` stays false until then,
        // although the connection already counts as authenticated.
        m_scramStep = m_skipEmptyExchange ? ScramStep::None : ScramStep::SentServerFinal;
        return saslReply(m_skipEmptyExchange, serverFinal);
    }

    // A conversation goes from None to SentServerFirst to SentServerFinal and back to None; a
    // failure at any point also leads to None.
    enum class ScramStep { None, SentServerFirst, SentServerFinal };

    SharedState* const m_shared; // owned by MongoTestServer::Impl
    const size_t m_id;
    QTcpSocket* m_socket = nullptr; // child of this
    QByteArray m_buffer;            // received bytes of messages not complete yet
    bool m_closing = false;         // no further answers; the socket is closing
    bool m_gone = false;            // deleteLater() was called
    bool m_held = false;            // a request is held: nothing more is answered
    // Authentication of this connection.
    bool m_authenticated = false;
    bool m_skipEmptyExchange = false;
    ScramStep m_scramStep = ScramStep::None;
    std::string m_nonce;
    std::string m_clientFirstBare;
    std::string m_serverFirst;
};

// The listening socket. Lives on the server thread (LoopbackServerThread
// makes and deletes it), with every Connection as its child.
class Listener : public QTcpServer {
public:
    // `tlsConfiguration` null: plain TCP.
    Listener(SharedState* shared, const std::optional<QSslConfiguration>& tlsConfiguration)
        : m_shared(shared), m_tlsConfiguration(tlsConfiguration)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // fetch_add() returns the value before the addition, so adding 1 makes the first
        // connection number 1.
        const size_t id = m_shared->connections.fetch_add(1, std::memory_order_acq_rel) + 1;
        // Has to happen before a Connection exists, since its destructor takes the count back on
        // the failure path below too.
        m_shared->openConnections.fetch_add(1, std::memory_order_acq_rel);
        auto* connection = new Connection(m_shared, id, this);
        QTcpSocket* socket = adoptAcceptedSocket(descriptor, m_tlsConfiguration ? &*m_tlsConfiguration : nullptr,
                                                 connection, "MongoTestServer");
        if (!socket) {
            // adoptAcceptedSocket() has already disposed of the socket and the descriptor.
            // Deleting the connection restores the open count, while the total keeps this attempt.
            delete connection;
            return;
        }
        // Sends small replies at once, without waiting to combine them with later data.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The cast holds because adoptAcceptedSocket() makes a QSslSocket exactly when it is given
        // a TLS configuration, and both calls test the same member.
        connection->attach(socket, m_tlsConfiguration ? static_cast<QSslSocket*>(socket) : nullptr);
    }

private:
    SharedState* const m_shared; // owned by MongoTestServer::Impl
    const std::optional<QSslConfiguration> m_tlsConfiguration;
};

} // namespace

class MongoTestServer::Impl {
public:
    explicit Impl(const MongoServerOptions& options)
        : tls(!options.certificateFile.empty() || !options.keyFile.empty()), shared(options)
    {
    }

    const bool tls;
    SharedState shared;
    // Declared after `shared` so that it is destroyed first: the thread is joined while the state
    // its connections point to still exists.
    LoopbackServerThread thread{"MongoTestServer"};
};

MongoTestServer::MongoTestServer(const MongoServerOptions& options) : m_impl(std::make_unique<Impl>(options))
{
}

MongoTestServer::~MongoTestServer()
{
    stop();
}

bool MongoTestServer::start(uint16_t port)
{
    Impl& d = *m_impl;
    std::optional<ServerTlsFiles> tls;
    // The empty authority name means that clients are not asked for a certificate.
    if (d.tls)
        tls = ServerTlsFiles{d.shared.options.certificateFile, d.shared.options.keyFile, std::string()};
    // The factory runs on the server thread and keeps only this pointer. Because the state lives
    // here and not in the Listener, documents, recorded commands and scripted failures survive a
    // stop() followed by a start().
    SharedState* shared = &d.shared;
    return d.thread.start(
        [shared](const std::optional<QSslConfiguration>& tlsConfiguration) {
            return std::make_unique<Listener>(shared, tlsConfiguration);
        },
        tls, port);
}

void MongoTestServer::stop()
{
    m_impl->thread.stop();
}

bool MongoTestServer::isListening() const
{
    return m_impl->thread.listening();
}

const std::string& MongoTestServer::error() const
{
    return m_impl->thread.error();
}

uint16_t MongoTestServer::port() const
{
    return m_impl->thread.port();
}

// `credentials` is inserted as given, so it has to bring its own "@" and any escaping, as in
// "user:password@"; empty means no login. The port is 0 until a start() has succeeded.
std::string MongoTestServer::uri(const std::string& credentials) const
{
    return "mongodb://" + credentials + "127.0.0.1:" + std::to_string(port()) + "/";
}

void MongoTestServer::scriptFailure(const MongoFailure& failure)
{
    // Must not get into the script: takeFailure() counts down only positive values, so an entry
    // with 0 would match for ever.
    if (failure.times == 0)
        return;
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.script.push_back(failure);
}

void MongoTestServer::clearFailures()
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.script.clear();
}

std::vector<std::string> MongoTestServer::documents(const std::string& database, const std::string& collection) const
{
    std::vector<std::string> json;
    // documentsBson() returns copies, so the JSON is made without holding the mutex and the server
    // thread is not kept waiting.
    for (const std::string& bytes : documentsBson(database, collection)) {
        bson_t document;
        bson_init_static(&document, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        json.push_back(relaxedJson(&document));
    }
    return json;
}

std::vector<std::string> MongoTestServer::documentsBson(const std::string& database,
                                                        const std::string& collection) const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    const StoredCollection* found = m_impl->shared.findLocked(database, collection);
    // The copy is made before the lock is released. An unknown collection and an empty one look
    // the same to the caller.
    return found ? found->documents : std::vector<std::string>();
}

size_t MongoTestServer::documentCount(const std::string& database, const std::string& collection) const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    const StoredCollection* found = m_impl->shared.findLocked(database, collection);
    return found ? found->documents.size() : 0;
}

// Commands are recorded before they are carried out, so this can return while the last insert is
// still being stored; use waitForDocuments() when the data matters. The condition takes the mutex
// itself, so the caller must not hold it.
bool MongoTestServer::waitForCommands(const std::string& name, size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return commandCount(name) >= count; }, timeout);
}

bool MongoTestServer::waitForDocuments(const std::string& database, const std::string& collection, size_t count,
                                       std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return documentCount(database, collection) >= count; }, timeout);
}

void MongoTestServer::createCollection(const std::string& database, const std::string& collection)
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    // The subscripts alone create what is missing; a collection that already exists keeps its
    // documents.
    m_impl->shared.databases[database][collection];
}

// Removes the databases and collections themselves, those from createCollection() included.
// Recorded commands, scripted failures and counters stay.
void MongoTestServer::clearDocuments()
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.databases.clear();
}

// Grows over the server's whole life, restarts included, and also counts connections that have
// closed.
size_t MongoTestServer::connectionCount() const
{
    return m_impl->shared.connections.load(std::memory_order_acquire);
}

// Falls when the Connection object is destroyed, which the event loop does some time after the
// socket closes; a test should wait for the number and not read it once.
size_t MongoTestServer::openConnectionCount() const
{
    return m_impl->shared.openConnections.load(std::memory_order_acquire);
}

std::vector<MongoCommand> MongoTestServer::commands() const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    return m_impl->shared.commands;
}

// An empty name counts everything. Names are compared exactly, so "hello" leaves out a handshake
// sent as "isMaster".
size_t MongoTestServer::commandCount(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    if (name.empty())
        return m_impl->shared.commands.size();
    size_t count = 0;
    for (const MongoCommand& command : m_impl->shared.commands)
        count += command.name == name ? 1 : 0;
    return count;
}

std::vector<std::string> MongoTestServer::rejections() const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    return m_impl->shared.rejections;
}

// Counted when the proof is accepted, so it can rise before the client has finished its last
// round.
size_t MongoTestServer::authenticationCount() const
{
    return m_impl->shared.authentications.load(std::memory_order_acquire);
}

// Includes refused mechanisms and logins tried when no user is configured, but not commands
// refused for lack of a login.
size_t MongoTestServer::failedAuthenticationCount() const
{
    return m_impl->shared.failedAuthentications.load(std::memory_order_acquire);
}

} // namespace testsupport
