/*
 * Exercises the doubly linked list, whose items each carry a data pointer and a 32-bit extra
 * value, with an optional destructor callback run when the list destroys an item. The fixture
 * records each callback's data and extra in call order. Tests can then check which items were
 * destroyed and in what order. This separates detach, which only unlinks, from remove, clear and
 * destroy, which also run the callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ZprList.h"

namespace {

// Collects the data pointers in list order, checking the links both ways.
std::vector<void*> Walk(const ZPR_List* list) {
    // The backward walk inserts at the front so both vectors read first to last. They must match,
    // and the count and the null ends must agree with them.
    std::vector<void*> forward, backward;
    for (ZPR_ListItem* i = ZPR_List_GetFirstItem(list); i != nullptr; i = ZPR_ListItem_GetNext(i))
        forward.push_back(ZPR_ListItem_GetData(i));
    for (ZPR_ListItem* i = ZPR_List_GetLastItem(list); i != nullptr; i = ZPR_ListItem_GetPrev(i))
        backward.insert(backward.begin(), ZPR_ListItem_GetData(i));
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), ZPR_List_GetItemCount(list));
    EXPECT_EQ(ZPR_List_GetFirstItem(list) == nullptr, ZPR_List_GetItemCount(list) == 0);
    EXPECT_EQ(ZPR_List_GetLastItem(list) == nullptr, ZPR_List_GetItemCount(list) == 0);
    return forward;
}

struct Destroyed {
    std::vector<std::pair<void*, ZPR_UInt32>> calls;
};

// Appends the data and extra of each destroyed item, in the order the list makes the calls.
ZPR_Result Record(const ZPR_ListItemDestructor* self, void* data, ZPR_UInt32 extra) {
    static_cast<Destroyed*>(self->instance)->calls.emplace_back(data, extra);
    return ZPR_FAILURE;  // ignored
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ZPR_ListItemDestructor destructor{&destroyed, Record};
        ASSERT_EQ(ZPR_List_CreateEx(&destructor, &list), ZPR_SUCCESS);
    }
    void TearDown() override { ZPR_List_Destroy(list); }
    ZPR_List* list = nullptr;
    Destroyed destroyed;
    // Six distinct addresses serve as item data; their values are never read.
    int v[6] = {};
};

TEST_F(ListTest, AddInsertAndIndex) {
    ASSERT_EQ(ZPR_List_AddData(list, &v[1]), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_List_AddDataEx(list, &v[3], 33), ZPR_SUCCESS);
    // Insert places the new item before the given one. Item 1 is &v[3] at this point, so the list
    // becomes v1, v2, v3.
    ASSERT_EQ(ZPR_List_InsertData(list, ZPR_List_GetItem(list, 1), &v[2]), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_List_InsertDataEx(list, ZPR_List_GetFirstItem(list), &v[0], 10), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_List_InsertData(list, nullptr, &v[4]), ZPR_SUCCESS);  // no item: appends
    ZPR_ListItem* item = ZPR_ListItem_Create();
    ASSERT_NE(item, nullptr);
    ZPR_ListItem_SetData(item, &v[5]);
    ZPR_ListItem_SetExtra(item, 55);
    ASSERT_EQ(ZPR_List_AddItem(list, item), ZPR_SUCCESS);
    EXPECT_EQ(Walk(list), (std::vector<void*>{&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]}));
    EXPECT_EQ(ZPR_List_GetItem(list, 0), ZPR_List_GetFirstItem(list));
    // Indexes run from 0, so index 6 in a six-item list is out of range and gives null.
    EXPECT_EQ(ZPR_List_GetItem(list, 6), nullptr);
    EXPECT_EQ(ZPR_ListItem_GetExtra(ZPR_List_GetItem(list, 0)), 10u);
    // Items added without an extra carry 0.
    EXPECT_EQ(ZPR_ListItem_GetExtra(ZPR_List_GetItem(list, 1)), 0u);
    EXPECT_EQ(ZPR_ListItem_GetExtra(ZPR_List_GetLastItem(list)), 55u);
}

TEST_F(ListTest, DetachKeepsEndsRight) {
    for (int& x : v) ZPR_List_AddData(list, &x);
    ZPR_ListItem* last = ZPR_List_GetLastItem(list);
    ZPR_ListItem* first = ZPR_List_GetFirstItem(list);
    ZPR_ListItem* middle = ZPR_List_GetItem(list, 2);
    for (ZPR_ListItem* item : {last, first, middle}) {
        // Detaching the last, first and a middle item clears each item's links and keeps the
        // list's ends right.
        ASSERT_EQ(ZPR_List_DetachItem(list, item), ZPR_SUCCESS);
        EXPECT_EQ(ZPR_ListItem_GetNext(item), nullptr);
        EXPECT_EQ(ZPR_ListItem_GetPrev(item), nullptr);
    }
    EXPECT_EQ(Walk(list), (std::vector<void*>{&v[1], &v[3], &v[4]}));
    EXPECT_TRUE(destroyed.calls.empty());  // detaching never destroys
    // Only detached items may be destroyed directly, and each destruction runs the callback once.
    for (ZPR_ListItem* item : {last, first, middle}) ASSERT_EQ(ZPR_List_DestroyItem(list, item), ZPR_SUCCESS);
    EXPECT_EQ(destroyed.calls.size(), 3u);
}

TEST_F(ListTest, DestroyItemRefusesLinkedItemsIncludingTheOnlyOne) {
    ZPR_List_AddDataEx(list, &v[0], 1);
    ZPR_ListItem* only = ZPR_List_GetFirstItem(list);
    // Even the sole item, whose neighbours are both null, counts as linked and is refused.
    EXPECT_EQ(ZPR_List_DestroyItem(list, only), ZPR_ERROR_INVALID_STATE);
    ZPR_List_AddData(list, &v[1]);
    EXPECT_EQ(ZPR_List_DestroyItem(list, ZPR_List_GetLastItem(list)), ZPR_ERROR_INVALID_STATE);
    EXPECT_TRUE(destroyed.calls.empty());
    EXPECT_EQ(Walk(list), (std::vector<void*>{&v[0], &v[1]}));
    // RemoveItem unlinks and destroys in one step, passing the item's data and extra 1 to the
    // callback.
    ASSERT_EQ(ZPR_List_RemoveItem(list, only), ZPR_SUCCESS);
    ASSERT_EQ(destroyed.calls.size(), 1u);
    EXPECT_EQ(destroyed.calls[0], std::make_pair(static_cast<void*>(&v[0]), ZPR_UInt32{1}));
}

TEST_F(ListTest, RemoveTakesTheFirstMatchOnly) {
    ZPR_List_AddDataEx(list, &v[0], 1);
    ZPR_List_AddDataEx(list, &v[1], 2);
    ZPR_List_AddDataEx(list, &v[0], 3);
    // With &v[0] held twice, only the earlier item, extra 1, is removed and destroyed; the later
    // one, extra 3, stays.
    ASSERT_EQ(ZPR_List_Remove(list, &v[0]), ZPR_SUCCESS);
    EXPECT_EQ(Walk(list), (std::vector<void*>{&v[1], &v[0]}));
    EXPECT_EQ(ZPR_ListItem_GetExtra(ZPR_List_FindData(list, &v[0])), 3u);
    EXPECT_EQ(ZPR_List_Remove(list, &v[5]), ZPR_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(ZPR_List_FindData(list, &v[5]), nullptr);
    ASSERT_EQ(destroyed.calls.size(), 1u);
    EXPECT_EQ(destroyed.calls[0].second, 1u);
}

TEST_F(ListTest, FindItemWithAFinder) {
    for (ZPR_UInt32 i = 0; i < 5; ++i) ZPR_List_AddDataEx(list, &v[i], i * 10);
    struct Context {
        ZPR_UInt32 wanted;
    } context{30};
    // The capture-free lambda converts to the callback pointer and returns 1 on a match. The only
    // item with extra 30 holds &v[3].
    const ZPR_ListItemFinder finder{&context, [](const ZPR_ListItemFinder* self, void*, ZPR_UInt32 extra) {
                                        return extra == static_cast<Context*>(self->instance)->wanted ? 1 : 0;
                                    }};
    ZPR_ListItem* found = ZPR_List_FindItem(list, &finder);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ZPR_ListItem_GetData(found), &v[3]);
    context.wanted = 31;
    EXPECT_EQ(ZPR_List_FindItem(list, &finder), nullptr);
}

TEST_F(ListTest, ClearAndDestroyCallTheDestructorInOrder) {
    ASSERT_EQ(ZPR_List_Clear(list), ZPR_SUCCESS);
    EXPECT_TRUE(destroyed.calls.empty());
    for (ZPR_UInt32 i = 0; i < 4; ++i) ZPR_List_AddDataEx(list, &v[i], i);
    ASSERT_EQ(ZPR_List_Clear(list), ZPR_SUCCESS);
    ASSERT_EQ(destroyed.calls.size(), 4u);
    // Clear runs the callback from front to back.
    for (ZPR_UInt32 i = 0; i < 4; ++i) EXPECT_EQ(destroyed.calls[i].first, &v[i]);
    EXPECT_TRUE(Walk(list).empty());
    ZPR_List_AddData(list, &v[5]);
    ZPR_List_Destroy(list);
    // Setting the pointer to null makes TearDown destroy a null list, which the last check shows
    // succeeds.
    list = nullptr;
    EXPECT_EQ(destroyed.calls.size(), 5u);
    EXPECT_EQ(ZPR_List_Destroy(nullptr), ZPR_SUCCESS);
}

TEST(List, WithoutDestructorFreesOnlyItems) {
    ZPR_List* list = nullptr;
    ASSERT_EQ(ZPR_List_Create(&list), ZPR_SUCCESS);
    int a = 1;
    ZPR_List_AddData(list, &a);
    ASSERT_EQ(ZPR_List_Remove(list, &a), ZPR_SUCCESS);
    ZPR_List_AddData(list, &a);
    ZPR_List_Destroy(list);
    // Without a destructor the list frees only its items, and the data is left as it was.
    EXPECT_EQ(a, 1);
}

}  // namespace
