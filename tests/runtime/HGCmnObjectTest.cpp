/*
 * Checks an intrusively counted object and the smart reference that holds it. A CountedObject
 * begins with one reference, and its destructor raises a counter that the test owns, so
 * destruction can be checked after the object is gone. That counter must outlive the object, which
 * is why the tests declare it first. The later cases read keys and trace ids, which are built from
 * the object's address, and the reference case compares the raw count after the hand-overs.
 */
#include "RuntimeTestUtil.h"

#include "runtime/HGCmnFormat.h"
#include "runtime/HGCmnObject.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

using runtimetest::CountedObject;
using runtimetest::utf8;

namespace {

TEST(HGCmnObject, ReleaseOfTheOnlyReferenceDestroysAndReturnsZero)
{
    std::atomic<int> destroyed{0};
    CountedObject* object = new CountedObject(&destroyed);
    EXPECT_EQ(object->referenceCount(), 1);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(HGCmnObject, AddRefThenReleaseLeavesItAliveWithCountOne)
{
    std::atomic<int> destroyed{0};
    CountedObject* object = new CountedObject(&destroyed);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->referenceCount(), 1);
    object->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(HGCmnObject, CountsStayExactAcrossThreads)
{
    std::atomic<int> destroyed{0};
    CountedObject* object = new CountedObject(&destroyed);
    std::vector<std::thread> threads;
    // The creating reference is held throughout, so the count cannot fall to zero while the
    // threads run their balanced pairs. A lost update would show up as a final count other than 1
    // or as an early destruction.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 10000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(object->referenceCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    object->Release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(HGCmnObject, KeysAreTheAddress)
{
    std::atomic<int> destroyed{0};
    HGCmnRef<CountedObject> object = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    const uintptr_t address = reinterpret_cast<uintptr_t>(object.get());

    uintptr_t numeric = 0;
    EXPECT_EQ(object->GetNumericKey(&numeric), 1);
    EXPECT_EQ(numeric, address);
    EXPECT_TRUE(object->HasNumericKey(address));
    EXPECT_FALSE(object->HasNumericKey(address + 1));

    char expected[32];
    std::snprintf(expected, sizeof expected, "%08llX", static_cast<unsigned long long>(address));
    HGCmnString key;
    EXPECT_EQ(object->GetTextKey(&key), 1);
    EXPECT_EQ(utf8(key.c_str()), expected);
    EXPECT_TRUE(object->HasTextKey(key.c_str()));
    HGCmnString lower(key);
    lower.lower();
    // The key is written with upper-case hex digits and compared case-sensitively. An address
    // without any of A to F reads the same in lower case, so there is nothing to refuse then.
    if (!(lower == key)) {
        EXPECT_FALSE(object->HasTextKey(lower.c_str()));
    }
    EXPECT_FALSE(object->HasTextKey(nullptr));

    const struct {
        int kind;
        bool has;
    } kinds[] = {{0, false}, {1, true}, {2, true}, {3, false}};
    for (const auto& k : kinds)
        EXPECT_EQ(object->HasKeyKind(k.kind), k.has) << k.kind;
}

TEST(HGCmnObject, TypeNameAndTraceId)
{
    std::atomic<int> destroyed{0};
    HGCmnRef<CountedObject> other = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    HGCmnRef<CountedObject> unnamed = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed, 5));
    HGCmnString name;
    other->GetTypeName(&name);
    EXPECT_EQ(utf8(name.c_str()), "OTH");
    unnamed->GetTypeName(&name);
    EXPECT_EQ(utf8(name.c_str()), "???");

    // The id shows the low 32 bits of the address.
    char expected[64];
    std::snprintf(expected, sizeof expected, "[OTH|%08X|]",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(other.get()) & 0xFFFFFFFFu));
    // No id is stored until GetTraceId builds the default one; setting null later drops the stored
    // text, and the next GetTraceId builds the default again.
    EXPECT_FALSE(other->HasTraceId());
    EXPECT_EQ(utf8(other->GetTraceId()), expected);
    EXPECT_TRUE(other->HasTraceId());

    EXPECT_EQ(other->SetTraceId(u"[Task|1|]"), 1);
    EXPECT_EQ(utf8(other->GetTraceId()), "[Task|1|]");
    EXPECT_EQ(other->SetTraceId(nullptr), 1);
    EXPECT_FALSE(other->HasTraceId());
    EXPECT_EQ(utf8(other->GetTraceId()), expected);
}

TEST(HGCmnObject, StateSettersCallTheirHooks)
{
    std::atomic<int> destroyed{0};
    HGCmnRef<CountedObject> object = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    object->SetObjectState(3);
    object->SetTargetState(4);
    object->SetTargetState(5);
    object->SetUserFlags(0x81);
    EXPECT_EQ(object->GetObjectState(), 3);
    EXPECT_EQ(object->GetTargetState(), 5);
    EXPECT_EQ(object->GetUserFlags(), 0x81);
    EXPECT_EQ(object->objectStateHooks, 1);
    EXPECT_EQ(object->targetStateHooks, 2);
}

TEST(HGCmnRef, HoldsAndHandsOverOneReference)
{
    std::atomic<int> destroyed{0};
    CountedObject* raw = new CountedObject(&destroyed);
    {
        HGCmnRef<CountedObject> first = HGCmnRef<CountedObject>::adopt(raw);
        // adopt takes over the reference that came with new, while share adds one of its own, so
        // the count is 1 + 1 = 2.
        HGCmnRef<CountedObject> second = HGCmnRef<CountedObject>::share(raw);
        EXPECT_EQ(raw->referenceCount(), 2);
        HGCmnRef<CountedObject> third(second);
        EXPECT_EQ(raw->referenceCount(), 3);
        HGCmnRef<CountedObject> moved(std::move(third));
        EXPECT_EQ(raw->referenceCount(), 3);
        EXPECT_FALSE(third);
        // release empties the holder without lowering the count, so the caller now owes one
        // Release: the count stays 3 until that call makes it 2.
        CountedObject* handedOut = moved.release();
        EXPECT_EQ(handedOut, raw);
        handedOut->Release();
        EXPECT_EQ(raw->referenceCount(), 2);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

} // namespace
