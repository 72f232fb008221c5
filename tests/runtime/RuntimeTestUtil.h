// Helpers shared by the runtime tests.
#pragma once

#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnRuntime.h"
#include "runtime/HGCmnTrace.h"

#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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

// Starts the runtime and captures every line its trace writes.
class TraceCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HGCmnRuntimeStart();
        trace = HGCmnTrace::instance();
        ASSERT_NE(trace, nullptr);
        trace->setLineSink([this](const char16_t* line) { lines.push_back(utf8(line)); });
    }
    void TearDown() override
    {
        trace->setLineSink({});
        HGCmnRuntimeStop();
    }

    HGCmnTrace* trace = nullptr;
    std::vector<std::string> lines; // written with the trace lock held
};

} // namespace runtimetest
