// OwnedBson: a bson_t of libbson that frees itself, for the MongoDB test
// server and the tests that talk to it through the C driver.
#pragma once

#include <bson/bson.h>

#include <string>
#include <utility>

namespace testsupport {

// Owns one bson_t from bson_new() (the default) or one handed over (from
// bson_new_from_json(), bson_copy(), ...; null is allowed and stays null),
// destroyed with the object. bson_t is over-aligned, so a std::unique_ptr
// of it draws a warning from GCC; this class does not. Not thread-safe;
// movable, not copyable.
class OwnedBson {
public:
    OwnedBson() : m_document(bson_new()) {}
    explicit OwnedBson(bson_t* document) : m_document(document) {}
    ~OwnedBson()
    {
        if (m_document)
            bson_destroy(m_document);
    }
    OwnedBson(OwnedBson&& other) noexcept : m_document(other.m_document) { other.m_document = nullptr; }
    OwnedBson& operator=(OwnedBson&& other) noexcept
    {
        std::swap(m_document, other.m_document);
        return *this;
    }
    OwnedBson(const OwnedBson&) = delete;
    OwnedBson& operator=(const OwnedBson&) = delete;

    bson_t* get() const { return m_document; }
    explicit operator bool() const { return m_document != nullptr; }

private:
    bson_t* m_document;
};

// The document in relaxed extended JSON ({ "a" : 1 }); "" when libbson
// cannot write it.
inline std::string relaxedJson(const bson_t* document)
{
    size_t length = 0;
    char* json = bson_as_relaxed_extended_json(document, &length);
    if (!json)
        return std::string();
    std::string text(json, length);
    bson_free(json);
    return text;
}

} // namespace testsupport
