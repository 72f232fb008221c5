// Compile-time check of the runtime's printf-style UTF-16 formats against
// the types of their arguments (see HGCmnFormat.h for the format).
//
// The compiler's own format check reads only char formats, so the
// formatting calls of the system (HostTraceF, FormatTraceText, HGCMN_TRACE,
// HGCmnTraceWrite, HGCmnFormat, ConfiguratorTrace, HGCMN_STRING_FORMAT) are
// macros that first hand their format and arguments to HGCMN_CHECK_FORMAT:
//
//     HGCMN_CHECK_FORMAT(u"%s: %lu ms", name, waitMs)
//
// parses the format literal in a constant expression and compares each
// conversion with the type of its argument, taken with decltype in an
// unevaluated operand (the arguments are not evaluated twice). A mismatch
// does not compile: the error names the fault (Verdict<Fault::..., n>, n
// the argument's number counted from 1 after the format) and its
// static_assert says what the conversion takes. The format must be a
// constant expression (a literal or a constexpr array); a format chosen at
// run time goes through the unchecked function of the call (the ...V forms,
// HGCmnString::format) and is checked with Accepts<...> where it is defined.
//
// What a conversion takes (the system's formats use the Windows meaning of
// the length modifiers):
//   d i u o x X c, with none, hh, h or l   an integer or enum of at most 32 bits
//   the same with ll, I64 or j             an integer or enum of 64 bits
//   the same with z or t                   an integer of pointer size
//   e E f F g G a A                        float or double (L: long double)
//   p                                      a pointer
//   s                                      const char16_t* (char16_t*, a
//                                          char16_t array, nullptr)
//   * (width, precision)                   an integer of at most 32 bits
// "%n" and unknown conversions are refused, and so are missing and surplus
// arguments. The signedness of an integer is not checked (values in range
// print the same).
#pragma once

#include <cstddef>
#include <type_traits>

namespace HGCmnFormatCheck {

enum class Fault : int {
    None = 0,
    NullFormat,
    IncompleteDirective,
    UnknownConversion,
    TooFewArguments,
    TooManyArguments,
    StarTakesAnInt,
    NotAnIntegerOf32Bits,
    NotAnIntegerOf64Bits,
    NotAPointerSizedInteger,
    NotAFloatingPointNumber,
    NotALongDouble,
    NotAPointer,
    NotAUtf16Text,
};

enum class Category : int { Other, Integer, Floating, LongDouble, Pointer, Utf16Text };

struct ArgumentType {
    Category category;
    std::size_t size; // bytes after the default argument promotions
};

template <class T>
constexpr ArgumentType Describe()
{
    using U = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return {Category::Utf16Text, sizeof(void*)};
    } else if constexpr (std::is_same_v<U, char16_t*> || std::is_same_v<U, const char16_t*>) {
        return {Category::Utf16Text, sizeof(void*)};
    } else if constexpr (std::is_pointer_v<U>) {
        return {Category::Pointer, sizeof(void*)};
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return {Category::Integer, sizeof(U) < sizeof(int) ? sizeof(int) : sizeof(U)};
    } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
        return {Category::Floating, sizeof(double)};
    } else if constexpr (std::is_same_v<U, long double>) {
        return {Category::LongDouble, sizeof(long double)};
    } else {
        return {Category::Other, sizeof(U)};
    }
}

template <class... A>
struct TypeList {
    static constexpr int count = sizeof...(A);
    // One extra entry, so that an empty list is no empty array.
    static constexpr ArgumentType types[sizeof...(A) + 1] = {Describe<A>()..., {Category::Other, 0}};
};

// The types of the arguments after the format; used in decltype only.
template <class F, class... A>
TypeList<A...> ArgumentTypes(const F&, const A&...);

// Result of a check: the fault times 1000 plus the argument's number.
constexpr long Result(Fault fault, int argument)
{
    return static_cast<long>(fault) * 1000 + argument;
}

enum class Size { Default, Char, Short, Long32, Long64, Pointer, LongDouble };

// Reads the length modifier at `p` (none, hh, h, ll, l, I64, I32, j, z, t
// or L) and moves `p` past it; HGCmnFormatV reads the format with it too.
constexpr Size ReadLengthModifier(const char16_t*& p)
{
    Size size = Size::Default;
    if (p[0] == u'h' && p[1] == u'h') {
        size = Size::Char;
        p += 2;
    } else if (p[0] == u'h') {
        size = Size::Short;
        ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
        size = Size::Long64;
        p += 2;
    } else if (p[0] == u'l') {
        size = Size::Long32;
        ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        size = Size::Long64;
        p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
        size = Size::Long32;
        p += 3;
    } else if (p[0] == u'j') {
        size = Size::Long64;
        ++p;
    } else if (p[0] == u'z' || p[0] == u't') {
        size = Size::Pointer;
        ++p;
    } else if (p[0] == u'L') {
        size = Size::LongDouble;
        ++p;
    }
    return size;
}

constexpr bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

constexpr bool IsSmallInteger(const ArgumentType& type)
{
    return type.category == Category::Integer && type.size <= 4;
}

// Walks the format as HGCmnFormatV does and checks each argument it takes.
constexpr long CheckArguments(const char16_t* format, const ArgumentType* types, int count)
{
    if (format == nullptr)
        return Result(Fault::NullFormat, 0);
    int next = 0; // index of the next argument
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            ++p;
            continue;
        }
        ++p;
        if (*p == u'%') {
            ++p;
            continue;
        }
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0')
            ++p;
        // Width, then precision: digits or a '*' that takes an int.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*p != u'.')
                    break;
                ++p;
            }
            if (*p == u'*') {
                if (next >= count)
                    return Result(Fault::TooFewArguments, next + 1);
                if (!IsSmallInteger(types[next]))
                    return Result(Fault::StarTakesAnInt, next + 1);
                ++next;
                ++p;
            } else {
                while (IsDigit(*p))
                    ++p;
            }
        }
        const Size size = ReadLengthModifier(p);
        const char16_t conversion = *p;
        if (conversion == 0)
            return Result(Fault::IncompleteDirective, next + 1);
        ++p;
        const ArgumentType type = next < count ? types[next] : ArgumentType{Category::Other, 0};
        const int number = next + 1;
        Fault fault = Fault::None;
        switch (conversion) {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X':
            if (size == Size::Long64) {
                if (type.category != Category::Integer || type.size != 8)
                    fault = Fault::NotAnIntegerOf64Bits;
            } else if (size == Size::Pointer) {
                if (type.category != Category::Integer || type.size != sizeof(void*))
                    fault = Fault::NotAPointerSizedInteger;
            } else if (!IsSmallInteger(type)) {
                fault = Fault::NotAnIntegerOf32Bits;
            }
            break;
        case u'c':
            if (!IsSmallInteger(type))
                fault = Fault::NotAnIntegerOf32Bits;
            break;
        case u'p':
            if (type.category != Category::Pointer && type.category != Category::Utf16Text)
                fault = Fault::NotAPointer;
            break;
        case u's':
            if (type.category != Category::Utf16Text)
                fault = Fault::NotAUtf16Text;
            break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (size == Size::LongDouble) {
                if (type.category != Category::LongDouble)
                    fault = Fault::NotALongDouble;
            } else if (type.category != Category::Floating) {
                fault = Fault::NotAFloatingPointNumber;
            }
            break;
        default: // "%n" and unknown conversions
            return Result(Fault::UnknownConversion, number);
        }
        if (next >= count)
            return Result(Fault::TooFewArguments, number);
        if (fault != Fault::None)
            return Result(fault, number);
        ++next;
    }
    if (next < count)
        return Result(Fault::TooManyArguments, next + 1);
    return Result(Fault::None, 0);
}

template <class List>
constexpr long Check(const char16_t* format)
{
    return CheckArguments(format, List::types, List::count);
}

// True when `format` takes arguments of the types A..., for formats kept
// in tables: static_assert(Accepts<int, int>(kTable[0].format)).
template <class... A>
constexpr bool Accepts(const char16_t* format)
{
    return Check<TypeList<A...>>(format) == Result(Fault::None, 0);
}

// The verdict on one call; every fault has a specialisation whose
// static_assert says what went wrong. `Argument` is the number of the
// argument concerned, counted from 1 after the format.
template <Fault F, int Argument>
struct Verdict {
    static constexpr bool ok = true;
};

#define HGCMN_FORMAT_VERDICT_(fault, message)                  \
    template <int Argument>                                    \
    struct Verdict<Fault::fault, Argument> {                   \
        static_assert(Argument < 0, "format check: " message); \
        static constexpr bool ok = false;                      \
    }
HGCMN_FORMAT_VERDICT_(NullFormat, "the format is null");
HGCMN_FORMAT_VERDICT_(IncompleteDirective, "the format ends inside a conversion");
HGCMN_FORMAT_VERDICT_(UnknownConversion, "unknown conversion (or %n) in the format");
HGCMN_FORMAT_VERDICT_(TooFewArguments, "the format takes more arguments than are given");
HGCMN_FORMAT_VERDICT_(TooManyArguments, "more arguments are given than the format takes");
HGCMN_FORMAT_VERDICT_(StarTakesAnInt, "a '*' width or precision takes an int");
HGCMN_FORMAT_VERDICT_(NotAnIntegerOf32Bits,
                      "this conversion takes an integer of at most 32 bits (\"l\" is 32 bits here; \"ll\" or "
                      "\"I64\" take 64 bits, \"z\" a size_t)");
HGCMN_FORMAT_VERDICT_(NotAnIntegerOf64Bits, "\"ll\", \"I64\" and \"j\" take an integer of 64 bits");
HGCMN_FORMAT_VERDICT_(NotAPointerSizedInteger, "\"z\" and \"t\" take an integer of pointer size");
HGCMN_FORMAT_VERDICT_(NotAFloatingPointNumber, "this conversion takes a float or a double");
HGCMN_FORMAT_VERDICT_(NotALongDouble, "\"L\" takes a long double");
HGCMN_FORMAT_VERDICT_(NotAPointer, "%p takes a pointer");
HGCMN_FORMAT_VERDICT_(NotAUtf16Text, "%s takes a UTF-16 text (const char16_t*), not a narrow text or an object");
#undef HGCMN_FORMAT_VERDICT_

template <long R>
struct VerdictOf : Verdict<static_cast<Fault>(R / 1000), static_cast<int>(R % 1000)> {
};

} // namespace HGCmnFormatCheck

#define HGCMN_FORMAT_FIRST_(first, ...) first
#define HGCMN_FORMAT_FIRST(...) HGCMN_FORMAT_FIRST_(__VA_ARGS__, 0)

// An expression of type void that does not compile when the format (the
// first argument) does not fit the arguments after it. Evaluates nothing.
#define HGCMN_CHECK_FORMAT(...)                                                                         \
    static_cast<void>(sizeof(::HGCmnFormatCheck::VerdictOf<::HGCmnFormatCheck::Check<decltype(          \
                                 ::HGCmnFormatCheck::ArgumentTypes(__VA_ARGS__))>(HGCMN_FORMAT_FIRST(__VA_ARGS__))>))

// HGCMN_STRING_FORMAT(text, format, ...): text.format(format, ...) of an
// HGCmnString with the format checked when compiling. The member itself is
// the path for formats chosen at run time.
#define HGCMN_STRING_FORMAT(text, ...) (HGCMN_CHECK_FORMAT(__VA_ARGS__), (text).format(__VA_ARGS__))
