// The in-process set-up shared by the tests that link the internals: the
// plug-in frame initialised with a trace callback that records every trace
// with its level, and connections and actions built from real configuration
// lines.
#pragma once

#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "frame/PluginFrame.h"
#include "tasks/IConfigTask.h"
#include "tests/config/ConfigLines.h"

#include <QString>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace inprocess {

struct RecordedTrace {
    uint32_t level;
    std::u16string text;
};

// Traces the plug-in hands to the host; written from any thread.
inline std::mutex& traceLock()
{
    static std::mutex lock;
    return lock;
}
inline std::vector<RecordedTrace>& traces() // guarded by traceLock()
{
    static std::vector<RecordedTrace> recorded;
    return recorded;
}

inline void traceCallback(uint32_t, uint32_t level, const char16_t* text)
{
    std::lock_guard<std::mutex> lock(traceLock());
    traces().push_back({level, text ? text : u""});
}

class PluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PluginFrame::OnLibraryLoad(); }
    static void TearDownTestSuite() { PluginFrame::OnLibraryUnload(); }

    void SetUp() override
    {
        OctHostCallbacks callbacks{};
        callbacks.trace = traceCallback;
        ASSERT_EQ(PluginFrame::Initialize(&callbacks), OCT_S_OK);
        std::lock_guard<std::mutex> lock(traceLock());
        traces().clear();
    }
    void TearDown() override
    {
        m_item.reset(); // the item's actions go before their connections
        PluginFrame::Terminate();
    }

    // Connection lines without a trigger item; request lines with the
    // test's own item.
    void parse(const std::u16string& text) { ASSERT_EQ(GetClientParser()->Parse(text.c_str(), nullptr), 1); }
    void parseActions(const std::u16string& text)
    {
        if (!m_item)
            m_item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
        ASSERT_EQ(GetClientParser()->Parse(text.c_str(), m_item.get()), 1);
    }

    // The connection of a task id, or null; the parser's list keeps it.
    IConfigTask* connection(const char16_t* taskId)
    {
        IConfigTask* found = GetClientParser()->FindTask(taskId);
        if (found)
            found->Release();
        return found;
    }
    // The action of a connection, as its concrete class, or null.
    template <class T>
    T* action(const char16_t* taskId, const char* actionName)
    {
        IConfigTask* task = connection(taskId);
        return task ? dynamic_cast<T*>(task->findAction(QString::fromUtf8(actionName))) : nullptr;
    }

    // A trace with exactly this text, at any level.
    bool hasTrace(const std::u16string& text)
    {
        std::lock_guard<std::mutex> lock(traceLock());
        for (const RecordedTrace& trace : traces()) {
            if (trace.text == text)
                return true;
        }
        return false;
    }
    bool hasTrace(uint32_t level, const std::u16string& text)
    {
        std::lock_guard<std::mutex> lock(traceLock());
        for (const RecordedTrace& trace : traces()) {
            if (trace.level == level && trace.text == text)
                return true;
        }
        return false;
    }
    size_t traceCount(uint32_t level)
    {
        std::lock_guard<std::mutex> lock(traceLock());
        size_t count = 0;
        for (const RecordedTrace& trace : traces())
            count += trace.level == level ? 1 : 0;
        return count;
    }
    void clearTraces()
    {
        std::lock_guard<std::mutex> lock(traceLock());
        traces().clear();
    }

private:
    HGCmnRef<ConfigTriggerItem> m_item;
};

} // namespace inprocess
