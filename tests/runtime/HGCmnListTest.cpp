/*
 * Exercises HGCmnList, a handle that is empty, owns a list or is attached to the list of another
 * handle. A type word passed through options() chooses list or map, the element kind, the key and
 * the locking; add() fills the list, startPosition() and next() walk it, and findByKey() looks
 * keys up. An object returned by findByKey() carries a new reference that the caller must release,
 * while one returned by next() does not. CountedObject reports its destruction to an atomic
 * counter declared before the lists, so a test can see when the last reference went.
 */
#include "RuntimeTestUtil.h"

#include "platform/OleAuto.h"
#include "runtime/HGCmnException.h"
#include "runtime/HGCmnList.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using runtimetest::CountedObject;
using runtimetest::utf8;
namespace T = HGCmnListType;

namespace {

// The bucket examples further down rely on the default of 17 buckets; changing it changes the
// expected iteration order.
HGCmnListOptions options(uint16_t typeWord, uint32_t buckets = 17, uint8_t nodesPerBlock = 10)
{
    HGCmnListOptions o;
    o.typeWord = typeWord;
    o.bucketCount = buckets;
    o.nodesPerBlock = nodesPerBlock;
    return o;
}

// The elements of a string list, in iteration order.
std::vector<std::string> strings(const HGCmnList& list)
{
    std::vector<std::string> result;
    // next() returns the element at p and moves p on, to null after the last one, so the loop has
    // no step of its own. The cast holds for string lists, whose elements are HGCmnString objects.
    for (HGCmnListPosition p = list.startPosition(); p != nullptr;)
        result.push_back(utf8(static_cast<HGCmnString*>(list.next(p))->c_str()));
    return result;
}

TEST(HGCmnList, EmptyHandleDoesNothing)
{
    HGCmnList list;
    EXPECT_EQ(list.typeWord(), T::kNoList);
    EXPECT_FALSE(list.hasList());
    EXPECT_EQ(list.add(nullptr), nullptr);
    EXPECT_EQ(list.startPosition(), nullptr);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(list.removeHead());
    // Starts as true so that the check below proves findByKey() writes false even when there is no
    // list.
    bool found = true;
    EXPECT_EQ(list.findByKey(HGCmnListKey::numeric(1), &found), nullptr);
    EXPECT_FALSE(found);
    EXPECT_TRUE(list.lock(0));
    list.unlock();
    list.removeAll();
    list.destroy();
}

TEST(HGCmnList, CreateOnlyOnAnEmptyHandleAndOnlyForValidTypeWords)
{
    // The bit 0x4000 marks a list and 0x2000 a map, and exactly one must be set: 0x0011 has
    // neither and 0x6011 both. The lowest digit is the element kind, where 0 and 7 are refused.
    // 0xC011 is a valid list word, 0x4011, with the bit 0x8000 added.
    const struct {
        uint16_t typeWord;
        bool created;
    } cases[] = {
        {T::kDefault, true},          {T::kListOfStrings, true},
        {T::kListOfObjects, true},    {T::kMapOfObjectsByNumber, true},
        {T::kMapOfObjectsByText, true}, {T::kSynchronisedListOfPointers, true},
        {0x4715, true},               {0x0011, false},  // neither list nor map
        {0x6011, false},              {0x4010, false},  // both; element kind 0
        {0x4017, false},              {0xC011, false},  // kind 7; "no list" bit
    };
    for (const auto& c : cases) {
        HGCmnList list;
        EXPECT_EQ(list.create(options(c.typeWord)), c.created) << std::hex << c.typeWord;
        EXPECT_EQ(list.hasList(), c.created);
        if (c.created) {
            EXPECT_EQ(list.typeWord(), c.typeWord);
            // A second create() must fail and leave the first list as it was, which the unchanged
            // type word confirms.
            EXPECT_FALSE(list.create(options(T::kDefault))); // already has one
            EXPECT_EQ(list.typeWord(), c.typeWord);
        }
    }
}

TEST(HGCmnList, StringListOwnsCopiesAndFindsByText)
{
    HGCmnList list;
    ASSERT_TRUE(list.create(options(T::kListOfStrings)));
    // A writable array, so the text can change after it was added; a list that kept the pointer
    // would show "Xlpha".
    char16_t source[] = u"alpha";
    ASSERT_NE(list.add(source), nullptr);
    source[0] = u'X';
    list.add(u"beta");
    // A null text is stored as an empty string and counts as an element.
    list.add(nullptr);
    list.add(u"beta");
    EXPECT_EQ(strings(list), (std::vector<std::string>{"alpha", "beta", "", "beta"}));
    EXPECT_EQ(list.count(), 4u);

    // String lists are searched by content, so a different literal with the same text matches, and
    // case matters.
    HGCmnListPosition beta = list.findElement(u"beta");
    ASSERT_NE(beta, nullptr);
    HGCmnListPosition p = list.startPosition();
    list.next(p);
    EXPECT_EQ(p, beta); // the first of the two
    EXPECT_EQ(list.findElement(u"Beta"), nullptr);
    EXPECT_EQ(list.findElement(u"Xlpha"), nullptr);

    EXPECT_TRUE(list.removeHead());
    EXPECT_EQ(strings(list), (std::vector<std::string>{"beta", "", "beta"}));
    list.removeAll();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.count(), 0u);
    // removeAll() empties the list but keeps it, so it takes new elements without another
    // create().
    list.add(u"again");
    EXPECT_EQ(strings(list), (std::vector<std::string>{"again"}));
}

TEST(HGCmnList, ObjectListHoldsOneReferencePerElement)
{
    for (uint16_t typeWord : {T::kListOfObjects, uint16_t(0x4016), uint16_t(0x4714)}) {
        // Declared outside the inner block so that it can still be read after the list's
        // destructor has released its elements.
        std::atomic<int> destroyed{0};
        {
            HGCmnList list;
            ASSERT_TRUE(list.create(options(typeWord)));
            CountedObject* objects[3];
            for (CountedObject*& object : objects) {
                object = new CountedObject(&destroyed);
                list.add(object);
                // One reference belongs to the creator and one to the list.
                EXPECT_EQ(object->referenceCount(), 2);
                object->Release(); // the list's reference keeps it
            }
            list.add(objects[0]); // duplicates hold their own reference
            EXPECT_EQ(objects[0]->referenceCount(), 2);
            EXPECT_EQ(destroyed.load(), 0);

            HGCmnListPosition p = list.startPosition();
            EXPECT_EQ(list.next(p), objects[0]); // no reference taken
            EXPECT_EQ(objects[0]->referenceCount(), 2);
            // The lambda steps over two elements and gives the position of the third, which is
            // where objects[2] was added.
            EXPECT_EQ(list.findElement(objects[2]), [&] {
                HGCmnListPosition q = list.startPosition();
                list.next(q);
                list.next(q);
                return q;
            }());

            // The list holds objects 0, 1, 2 and 0 again. Removing the first element drops one of
            // the two references to objects[0], so it survives through the duplicate at the end.
            EXPECT_TRUE(list.removeHead());
            EXPECT_EQ(objects[0]->referenceCount(), 1);
            EXPECT_EQ(destroyed.load(), 0);
            EXPECT_TRUE(list.removeHead());
            EXPECT_EQ(destroyed.load(), 1); // objects[1] had only the list's
        }
        // Objects 2 and 0 were still in the list and went with it, which brings the count from 1
        // to 3.
        EXPECT_EQ(destroyed.load(), 3) << std::hex << typeWord;
    }
}

TEST(HGCmnList, ObjectListKeyedByTheObject)
{
    // Declared first and so destroyed last: the objects still report to it while the references
    // and lists below are torn down.
    std::atomic<int> destroyed{0};
    HGCmnList byNumber;
    HGCmnList byText;
    ASSERT_TRUE(byNumber.create(options(T::kListOfObjects)));
    // With kKeyFromElementText an element is found by the text it gives in GetTextKey(); without
    // it, by its address as a number. Neither list is handed a key in add().
    ASSERT_TRUE(byText.create(options(T::kListOfObjects | T::kKeyFromElementText)));
    HGCmnRef<CountedObject> a = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    HGCmnRef<CountedObject> b = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    for (HGCmnList* list : {&byNumber, &byText}) {
        list->add(a.get());
        list->add(b.get());
    }

    bool found = false;
    // findByKey() returns a new reference, and adopt() takes it over without adding another, so it
    // is released when hit goes out of scope.
    HGCmnRef<CountedObject> hit = HGCmnRef<CountedObject>::adopt(static_cast<CountedObject*>(
        byNumber.findByKey(HGCmnListKey::numeric(reinterpret_cast<uintptr_t>(b.get())), &found)));
    EXPECT_TRUE(found);
    EXPECT_EQ(hit.get(), b.get());
    EXPECT_EQ(b->referenceCount(), 4); // creator, two lists, the lookup

    HGCmnString key;
    a->GetTextKey(&key);
    HGCmnRef<CountedObject> textHit =
        HGCmnRef<CountedObject>::adopt(static_cast<CountedObject*>(byText.findByKey(HGCmnListKey::textual(key.c_str()))));
    EXPECT_EQ(textHit.get(), a.get());

    HGCmnListPosition p = byNumber.startPosition();
    // next() can also write the key of the element it returns, even for a list whose keys come
    // from the objects.
    HGCmnListKey written;
    byNumber.next(p, &written);
    EXPECT_EQ(written.number, reinterpret_cast<uintptr_t>(a.get()));

    // found is still true from the lookup above, so this also shows that a miss resets it.
    EXPECT_EQ(byNumber.findByKey(HGCmnListKey::numeric(1), &found), nullptr);
    EXPECT_FALSE(found);
}

TEST(HGCmnList, MapByNumberFindsTheFirstAddedOfEqualKeys)
{
    std::atomic<int> destroyed{0};
    {
        HGCmnList map;
        ASSERT_TRUE(map.create(options(T::kMapOfObjectsByNumber)));
        HGCmnRef<CountedObject> first = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
        HGCmnRef<CountedObject> second = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
        // A second element with an equal key does not replace the first; both stay and both count.
        map.add(first.get(), HGCmnListKey::numeric(7));
        map.add(second.get(), HGCmnListKey::numeric(7));
        EXPECT_EQ(map.count(), 2u);

        bool found = false;
        CountedObject* hit = static_cast<CountedObject*>(map.findByKey(HGCmnListKey::numeric(7), &found));
        EXPECT_TRUE(found);
        EXPECT_EQ(hit, first.get());
        // The three references are held by first, the map and hit.
        EXPECT_EQ(first->referenceCount(), 3); // the caller's new reference
        hit->Release();
        // 24 mod 17 is 7, so the lookup lands in the bucket that holds both elements and must
        // compare the whole key to miss.
        EXPECT_EQ(map.findByKey(HGCmnListKey::numeric(7 + 17), &found), nullptr); // same bucket
        EXPECT_FALSE(found);
    }
    // Both objects die with the map and the two references, which would fail if the Release() of
    // hit were left out.
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(HGCmnList, MapTellsAStoredNullFromAMissingKey)
{
    HGCmnList map;
    ASSERT_TRUE(map.create(options(T::kMapOfObjectsByNumber)));
    map.add(nullptr, HGCmnListKey::numeric(3));
    bool found = false;
    // The returned pointer is null for a stored null as well as for a miss, so found is what tells
    // them apart.
    EXPECT_EQ(map.findByKey(HGCmnListKey::numeric(3), &found), nullptr);
    EXPECT_TRUE(found);
}

TEST(HGCmnList, MapByTextIsCaseSensitive)
{
    std::atomic<int> destroyed{0};
    HGCmnList map;
    ASSERT_TRUE(map.create(options(T::kMapOfObjectsByText)));
    HGCmnRef<CountedObject> upper = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    HGCmnRef<CountedObject> lower = HGCmnRef<CountedObject>::adopt(new CountedObject(&destroyed));
    char16_t key[] = u"Alpha";
    map.add(upper.get(), HGCmnListKey::textual(key));
    key[0] = u'X'; // the map keeps its own copy of the key
    map.add(lower.get(), HGCmnListKey::textual(u"alpha"));

    // "Alph" checks that a prefix does not match, "Xlpha" that the changed source text is not the
    // key, and the null key that it finds nothing here.
    const struct {
        const char16_t* key;
        CountedObject* expected;
    } cases[] = {{u"Alpha", upper.get()}, {u"alpha", lower.get()}, {u"ALPHA", nullptr},
                 {u"Xlpha", nullptr},     {u"Alph", nullptr},      {nullptr, nullptr}};
    for (const auto& c : cases) {
        HGCmnRef<CountedObject> hit =
            HGCmnRef<CountedObject>::adopt(static_cast<CountedObject*>(map.findByKey(HGCmnListKey::textual(c.key))));
        EXPECT_EQ(hit.get(), c.expected) << utf8(c.key);
    }
}

TEST(HGCmnList, MapIteratesBucketByBucket)
{
    // Numeric keys are their own hash: with 17 buckets, 18 shares bucket 1
    // with 1 and comes after it; 2 is in the next bucket.
    HGCmnList numbers;
    ASSERT_TRUE(numbers.create(options(T::kMapOfObjectsByNumber)));
    // Within a bucket, elements come in the order they were added: 18, 1 and 35 all give 1 modulo
    // 17 and keep that order. 2 was added first but comes last, because its bucket is visited
    // later.
    for (uintptr_t key : {2, 18, 1, 35})
        numbers.add(nullptr, HGCmnListKey::numeric(key));
    std::vector<uintptr_t> order;
    for (HGCmnListPosition p = numbers.startPosition(); p != nullptr;) {
        HGCmnListKey key;
        numbers.next(p, &key);
        order.push_back(key.number);
    }
    EXPECT_EQ(order, (std::vector<uintptr_t>{18, 1, 35, 2}));

    // Texts hash as h = h * 33 + unit: "a" 97 -> 12, "b" 98 -> 13,
    // "ab" 97 * 33 + 98 = 3299 -> 1.
    HGCmnList texts;
    // Here each text serves as element and key at once, so the walk can compare the two.
    ASSERT_TRUE(texts.create(options(0x2031)));
    for (const char16_t* key : {u"b", u"a", u"ab"})
        texts.add(key, HGCmnListKey::textual(key));
    std::vector<std::string> keys;
    for (HGCmnListPosition p = texts.startPosition(); p != nullptr;) {
        HGCmnListKey key;
        const void* element = texts.next(p, &key);
        keys.push_back(utf8(key.text));
        EXPECT_EQ(utf8(static_cast<const char16_t*>(element)), utf8(key.text));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ab", "a", "b"}));

    // Every element comes once, with a key that finds it again.
    HGCmnList many;
    // With 5 buckets for 200 keys, each bucket chains 40 elements, and blocks of 3 nodes force
    // many allocations.
    ASSERT_TRUE(many.create(options(0x2021, 5, 3)));
    for (uintptr_t i = 0; i < 200; ++i)
        many.add(reinterpret_cast<void*>(i * 10), HGCmnListKey::numeric(i));
    size_t seen = 0;
    // The loop must test the position and not the element: key 0 is stored with the pointer value
    // 0, so a null element is valid here.
    for (HGCmnListPosition p = many.startPosition(); p != nullptr; ++seen) {
        HGCmnListKey key;
        void* element = many.next(p, &key);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(element), key.number * 10);
        // Looking up a key during the walk must not disturb the position p.
        EXPECT_EQ(many.findByKey(key), element);
    }
    EXPECT_EQ(seen, 200u);
    EXPECT_EQ(many.count(), 200u);
    // removeHead() on a map moves on to the next filled bucket and returns false once nothing is
    // left.
    while (many.removeHead()) {
    }
    EXPECT_EQ(many.count(), 0u);
    EXPECT_TRUE(many.isEmpty());
}

TEST(HGCmnList, CountBeyondTheCachedRange)
{
    for (uint16_t typeWord : {T::kDefault, uint16_t(0x4711), uint16_t(0x2021)}) {
        HGCmnList list;
        ASSERT_TRUE(list.create(options(typeWord)));
        // 70000 is more than the 65535 that 16 bits can hold; a count that wrapped would read
        // 4464.
        for (uintptr_t i = 0; i < 70000; ++i)
            list.add(reinterpret_cast<void*>(i), HGCmnListKey::numeric(i));
        EXPECT_EQ(list.count(), 70000u) << std::hex << typeWord;
        // Brings the count back below 65536, where it must be exact again, and the add after it
        // must still raise it by one.
        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE(list.removeHead());
        EXPECT_EQ(list.count(), 60000u);
        list.add(nullptr, HGCmnListKey::numeric(1));
        EXPECT_EQ(list.count(), 60001u);
    }
}

TEST(HGCmnList, BlockAndVariantElementsAreCopies)
{
    HGCmnList blocks;
    ASSERT_TRUE(blocks.create(options(0x4012)));
    char block[8] = "abcdefg";
    // The size tells the list how many bytes to copy; it includes the terminating zero, so the
    // copy can be compared as a C string.
    blocks.add(block, {}, sizeof block);
    block[0] = 'X';
    HGCmnListPosition p = blocks.startPosition();
    EXPECT_STREQ(static_cast<const char*>(blocks.next(p)), "abcdefg");

    HGCmnList variants;
    ASSERT_TRUE(variants.create(options(0x4015)));
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.u.bstrVal = SysAllocString(u"value");
    VARIANT array;
    VariantInit(&array);
    // An array of three 64-bit integers. The value goes into index 2, the last, so a copy that was
    // cut short would show.
    array.vt = VT_I8 | VT_ARRAY;
    array.u.parray = SafeArrayCreateVector(VT_I8, 0, 3);
    ASSERT_NE(array.u.parray, nullptr);
    *static_cast<int64_t*>(SafeArrayElement(array.u.parray, 2)) = -5;
    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = 99;

    ASSERT_NE(variants.add(&text), nullptr);
    ASSERT_NE(variants.add(&array), nullptr);
    EXPECT_EQ(variants.add(&unknown), nullptr); // cannot be copied: not added
    // The originals are freed before the elements are read, so an element that shared the BSTR or
    // the array would point to freed memory.
    VariantClear(&text);
    VariantClear(&array);
    // The refused variant left no empty element behind.
    EXPECT_EQ(variants.count(), 2u);

    p = variants.startPosition();
    const VARIANT* first = static_cast<const VARIANT*>(variants.next(p));
    ASSERT_EQ(first->vt, VT_BSTR);
    EXPECT_EQ(utf8(first->u.bstrVal), "value");
    const VARIANT* second = static_cast<const VARIANT*>(variants.next(p));
    ASSERT_EQ(second->vt, VT_I8 | VT_ARRAY);
    EXPECT_EQ(*static_cast<const int64_t*>(SafeArrayElement(second->u.parray, 2)), -5);
    // Removes the BSTR variant alone, so the array variant is left for the list's destructor to
    // free.
    EXPECT_TRUE(variants.removeHead());
    // The rest goes with the list; the sanitizer build would see a leak.
}

TEST(HGCmnList, AliasSeesAndChangesTheOwnersList)
{
    HGCmnList owner;
    ASSERT_TRUE(owner.create(options(T::kListOfStrings)));
    owner.add(u"one");
    {
        HGCmnList alias;
        // attach() shares the list and copies nothing; what the alias adds is seen through the
        // owner below.
        alias.attach(owner);
        EXPECT_TRUE(alias.hasList());
        EXPECT_EQ(alias.typeWord(), T::kListOfStrings);
        alias.add(u"two");
        EXPECT_EQ(strings(alias), (std::vector<std::string>{"one", "two"}));

        HGCmnList aliasOfAlias;
        // Attaching to an alias reaches the owner's list, not a list of the alias.
        aliasOfAlias.attach(alias);
        EXPECT_EQ(aliasOfAlias.count(), 2u);
        aliasOfAlias.destroy(); // an alias only lets go
        EXPECT_FALSE(aliasOfAlias.hasList());
        EXPECT_EQ(aliasOfAlias.typeWord(), T::kNoList);

        alias.attach(alias); // its own list: nothing changes
        EXPECT_EQ(alias.count(), 2u);
    } // the alias goes; the list stays
    EXPECT_EQ(strings(owner), (std::vector<std::string>{"one", "two"}));

    // attach() lets go of the current list before taking the new one, so attaching a handle to
    // itself needs this exception or the owner would lose its elements.
    owner.attach(owner); // its own list: not destroyed
    EXPECT_EQ(owner.count(), 2u);
    EXPECT_FALSE(owner.create(options(T::kDefault))); // still the owner of a list

    // An owner attached elsewhere destroys its own list first.
    HGCmnList other;
    ASSERT_TRUE(other.create(options(T::kDefault)));
    owner.attach(other);
    EXPECT_EQ(owner.typeWord(), T::kDefault);
    EXPECT_TRUE(owner.isEmpty());
    // After attach(), owner is an alias of other, so destroy() drops the link and the list of
    // other stays.
    owner.destroy();
    EXPECT_TRUE(other.hasList());

    HGCmnList empty;
    owner.attach(empty);
    EXPECT_FALSE(owner.hasList());
}

TEST(HGCmnList, SynchronisedAliasHoldsTheMutexUntilItGoes)
{
    HGCmnList owner;
    ASSERT_TRUE(owner.create(options(T::kSynchronisedListOfPointers)));
    owner.add(reinterpret_cast<void*>(1)); // the owner takes no lock
    EXPECT_TRUE(owner.lock(0));            // nor holds one
    owner.unlock();

    // The promises fix the order between the threads: the alias is in use, the failed lock is
    // checked, the alias may go, it has gone, the lock succeeds. Without them the two lock results
    // would depend on timing.
    std::promise<void> aliasUsed;
    std::promise<void> mayDestroy;
    std::promise<void> aliasGone;
    std::thread user([&] {
        HGCmnList alias;
        alias.attach(owner);
        alias.add(reinterpret_cast<void*>(2));
        aliasUsed.set_value();
        mayDestroy.get_future().wait();
        // Destroyed by hand, before aliasGone is set. Left to the destructor, the alias could
        // still hold the mutex when the main thread tries the lock.
        alias.destroy();
        aliasGone.set_value();
    });
    aliasUsed.get_future().wait();
    // EXPECT and not ASSERT: an early return would destroy the running std::thread without a join,
    // which ends the whole program.
    EXPECT_FALSE(owner.lock(0)); // the alias on the other thread holds it
    mayDestroy.set_value();
    aliasGone.get_future().wait();
    EXPECT_TRUE(owner.lock(0));
    // Both elements are there: the owner's and the one added through the alias on the other
    // thread.
    EXPECT_EQ(owner.count(), 2u);
    owner.unlock();
    user.join();
}

TEST(HGCmnList, OutOfMemoryIsAnException)
{
    // The exception takes UTF-16 text and gives it back two ways: text() as UTF-16 and what() as
    // narrow characters.
    const HGCmnException error(HGCmnException::kOutOfMemory, u"Out of memory");
    EXPECT_EQ(error.code(), 1u);
    EXPECT_STREQ(error.what(), "Out of memory");
    EXPECT_EQ(utf8(error.text().c_str()), "Out of memory");
    try {
        HGCmnException::throwOutOfMemory();
        FAIL() << "no exception";
    } catch (const HGCmnException& e) {
        EXPECT_EQ(e.code(), 1u);
        EXPECT_STREQ(e.what(), "Out of memory");
    }
    // what() is UTF-8, so the umlaut and the sharp s take two bytes each and the character outside
    // the BMP takes four.
    const HGCmnException wide(7, u"Gr\u00FC\u00DFe \U0001F600");
    EXPECT_STREQ(wide.what(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
}

} // namespace
