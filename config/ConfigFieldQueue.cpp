/*
 * Hands out the fields of one line in order and, when a sink is set, turns each refusal into a
 * fault with the field's number, name and value. The typed readers all go through take(), which
 * advances the position and remembers name and value; reportTaken() and fault() then describe that
 * last field. So a name has to be set before the take and a fault reported before the next one.
 */
#include "config/ConfigFieldQueue.h"

#include "runtime/HGCmnConvert.h"

#include <cwctype>
#include <utility>

ConfigFieldQueue::ConfigFieldQueue(const HGCmnList& fields)
    : m_position(fields.startPosition()), m_count(fields.count()), m_fields(fields)
{
}

bool ConfigFieldQueue::take(HGCmnString* field)
{
    // Cleared first, so a missing field leaves no old text behind.
    if (field)
        field->clear();
    // A name serves one take; without a new named() the next field has none.
    m_lastName = m_nextName;
    m_nextName = "";
    m_lastValue.clear();
    if (m_taken >= m_count || !m_position) {
        ++m_taken; // the number of the missing field, for its message
        reportTaken(m_taken == m_count + 1 ? "is missing: the line ends before it" : "is missing");
        // Taken back, as remaining() subtracts unsigned numbers and would wrap if m_taken passed
        // m_count.
        --m_taken;
        return false;
    }
    const auto* text = static_cast<const HGCmnString*>(m_fields.next(m_position));
    ++m_taken;
    // Converted to UTF-8 only when a sink can receive it.
    if (m_sink && text)
        m_lastValue = ToQString(*text).toStdString();
    if (field && text)
        *field = *text;
    return true;
}

bool ConfigFieldQueue::takeNonEmpty(HGCmnString* field)
{
    HGCmnString text;
    if (!take(&text))
        return false;
    if (text.isEmpty()) {
        reportTaken("is empty");
        return false;
    }
    if (field)
        *field = std::move(text);
    return true;
}

bool ConfigFieldQueue::takeDecimal(uint32_t* value)
{
    HGCmnString text;
    if (!take(&text))
        return false;
    if (!ParseDecimal(text, value)) {
        reportTaken(text.isEmpty() ? "is empty; a number is needed" : "is not a number");
        return false;
    }
    return true;
}

int ConfigFieldQueue::takeKeyword(std::initializer_list<const char16_t*> words, HGCmnString* field)
{
    HGCmnString text;
    const bool taken = take(&text);
    // Handed out before the comparison, so the caller also sees a word that matches nothing.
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
    if (m_sink) {
        std::string allowed;
        index = 0;
        for (const char16_t* word : words) {
            // Three words read "a, b or c", two read "a or b".
            allowed += index == 0 ? "" : (index + 1 == int(words.size()) ? " or " : ", ");
            allowed += QString::fromUtf16(word).toStdString();
            ++index;
        }
        reportTaken((text.isEmpty() ? std::string("is empty") : std::string("is not known")) + "; write " +
                    allowed);
    }
    return -1;
}

void ConfigFieldQueue::setFaultSink(const ConfigFaultSink* sink, int line, const std::string& keyword)
{
    // An empty function counts as no sink, since calling it would throw.
    m_sink = sink && *sink ? sink : nullptr;
    m_line = line;
    m_keyword = keyword;
}

void ConfigFieldQueue::reportTaken(const std::string& reason) const
{
    fault(reason, std::string());
}

void ConfigFieldQueue::fault(const std::string& reason, const std::string& hint) const
{
    if (!m_sink)
        return;
    ConfigFault fault;
    fault.line = m_line;
    fault.field = static_cast<int>(m_taken);
    fault.keyword = m_keyword;
    fault.name = m_lastName;
    fault.value = m_lastValue;
    fault.reason = reason;
    fault.hint = hint;
    (*m_sink)(fault);
}

void ConfigFieldQueue::lineFault(const std::string& reason, const std::string& hint) const
{
    if (!m_sink)
        return;
    // Field number 0 and no name or value: the line as a whole.
    ConfigFault fault;
    fault.line = m_line;
    fault.keyword = m_keyword;
    fault.reason = reason;
    fault.hint = hint;
    (*m_sink)(fault);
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
        // Checked after each digit, so the 64-bit number cannot overflow: 4294967295 passes,
        // 4294967296 is refused.
        if (number > UINT32_MAX)
            return false;
    }
    // "00" and " 0" are refused here, while "007" gives 7.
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
    // Equal only when both texts end together.
    return *a == *b;
}
