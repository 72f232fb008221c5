// Helpers shared by the runtime tests.
#pragma once

#include "runtime/HGCmnObject.h"

#include <QString>

#include <atomic>
#include <string>

namespace runtimetest {

// UTF-8 of a UTF-16 text, for messages and regular expressions.
inline std::string utf8(const char16_t* text)
{
    return text == nullptr ? std::string("(null)") : QString::fromUtf16(text).toStdString();
}

// An object that counts its destructions into a counter the test owns.
class CountedObject : public HGCmnObject {
public:
    explicit CountedObject(std::atomic<int>* destroyed, uint32_t type = kTypeOther)
        : HGCmnObject(type), m_destroyed(destroyed)
    {
    }

    int objectStateHooks = 0;
    int targetStateHooks = 0;

protected:
    ~CountedObject() override { ++*m_destroyed; }
    void OnObjectStateSet() override { ++objectStateHooks; }
    void OnTargetStateSet() override { ++targetStateHooks; }

private:
    std::atomic<int>* m_destroyed;
};

} // namespace runtimetest
