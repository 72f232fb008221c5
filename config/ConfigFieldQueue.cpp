#include "config/ConfigFieldQueue.h"

#include <cwctype>
#include <utility>

ConfigFieldQueue::ConfigFieldQueue(const HGCmnList& fields)
    : m_position(fields.startPosition()), m_count(fields.count()), m_fields(fields)
{
}

bool ConfigFieldQueue::take(HGCmnString* field)
{
    if (field)
        field->clear();
    if (m_taken >= m_count || !m_position)
        return false;
    const auto* text = static_cast<const HGCmnString*>(m_fields.next(m_position));
    ++m_taken;
    if (field && text)
        *field = *text;
    return true;
}

bool ConfigFieldQueue::takeNonEmpty(HGCmnString* field)
{
    HGCmnString text;
    if (!take(&text) || text.isEmpty())
        return false;
    if (field)
        *field = std::move(text);
    return true;
}

bool ConfigFieldQueue::takeDecimal(uint32_t* value)
{
    HGCmnString text;
    if (!take(&text))
        return false;
    return ParseDecimal(text, value);
}

int ConfigFieldQueue::takeKeyword(std::initializer_list<const char16_t*> words, HGCmnString* field)
{
    HGCmnString text;
    const bool taken = take(&text);
    if (field)
        *field = text;
    if (!taken)
        return -1;
    int index = 0;
    for (const char16_t* word : words) {
        if (EqualsNoCase(text.c_str(), word))
            return index;
        ++index;
    }
    return -1;
}

bool ConfigFieldQueue::ParseDecimal(const HGCmnString& text, uint32_t* value)
{
    // Leading white space is skipped and the digits end at the first other
    // unit, as the C library's reading of unsigned numbers does. A sign is
    // refused: a negative count or time-out would wrap to a huge value.
    const char16_t* p = text.c_str();
    while (*p && std::iswspace(static_cast<wint_t>(*p)))
        ++p;
    if (*p < u'0' || *p > u'9')
        return false;
    uint64_t number = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + static_cast<uint64_t>(*p - u'0');
        if (number > UINT32_MAX)
            return false;
    }
    if (number == 0 && !HGCmnString::equals(text.c_str(), u"0"))
        return false;
    if (value)
        *value = static_cast<uint32_t>(number);
    return true;
}

bool ConfigFieldQueue::EqualsNoCase(const char16_t* a, const char16_t* b)
{
    a = a ? a : u"";
    b = b ? b : u"";
    for (; *a && *b; ++a, ++b) {
        if (*a != *b && std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b)))
            return false;
    }
    return *a == *b;
}
