/*
 * Implements a doubly linked list that keeps first and last pointers and a count. Add and Insert
 * link records, Detach unlinks a record without freeing it, and DestroyItem frees only records
 * that are no longer linked, calling the list's destructor first. RemoveItem and Remove combine
 * these steps, and Clear and Destroy free every record. No linking function checks that an item
 * really belongs to the list given, so callers must keep each item in a single list.
 */
#include "ZprList.h"

#include <new>

namespace {

void CallDestructor(const ZPR_List* list, const ZPR_ListItem* item) {
    // The destructor gets the list's own copy of its record, whose instance field carries its
    // context.
    if (list->destructor.destroy != nullptr) list->destructor.destroy(&list->destructor, item->data, item->extra);
}

ZPR_ListItem* NewItem(void* data, ZPR_UInt32 extra) {
    // New records start unlinked, so AddItem or InsertItem may take them directly.
    return new (std::nothrow) ZPR_ListItem{data, extra, nullptr, nullptr};
}

}  // namespace

ZPR_Result ZPR_List_Create(ZPR_List** out) { return ZPR_List_CreateEx(nullptr, out); }

ZPR_Result ZPR_List_CreateEx(const ZPR_ListItemDestructor* destructor, ZPR_List** out) {
    *out = new (std::nothrow) ZPR_List{0, nullptr, nullptr, {nullptr, nullptr}};
    if (*out == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (destructor != nullptr) (*out)->destructor = *destructor;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_Destroy(ZPR_List* list) {
    // Null is accepted and ignored.
    if (list == nullptr) return ZPR_SUCCESS;
    ZPR_List_Clear(list);
    delete list;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_Clear(ZPR_List* list) {
    ZPR_ListItem* item = list->first;
    // Unlink first so that a destructor looking at the list sees it consistent.
    list->first = nullptr;
    list->last = nullptr;
    list->item_count = 0;
    // Destructors run from first to last, and each record is freed after its destructor returns.
    while (item != nullptr) {
        ZPR_ListItem* next = item->next;
        CallDestructor(list, item);
        delete item;
        item = next;
    }
    return ZPR_SUCCESS;
}

ZPR_ListItem* ZPR_ListItem_Create() { return NewItem(nullptr, 0); }

ZPR_Result ZPR_List_AddItem(ZPR_List* list, ZPR_ListItem* item) {
    // The item's old links are overwritten, so it must not be linked in any list, or that list
    // would be left broken.
    item->next = nullptr;
    item->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = item;
    } else {
        list->first = item;
    }
    list->last = item;
    ++list->item_count;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_AddData(ZPR_List* list, void* data) { return ZPR_List_AddDataEx(list, data, 0); }

ZPR_Result ZPR_List_AddDataEx(ZPR_List* list, void* data, ZPR_UInt32 extra) {
    ZPR_ListItem* item = NewItem(data, extra);
    if (item == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    return ZPR_List_AddItem(list, item);
}

ZPR_Result ZPR_List_InsertItem(ZPR_List* list, ZPR_ListItem* before, ZPR_ListItem* item) {
    if (before == nullptr) return ZPR_List_AddItem(list, item);
    // For example, inserting X before B in A,B sets X.next to B, X.prev to A, B.prev to X and
    // A.next to X. The last pointer never changes here, because a tail insert goes through
    // AddItem.
    item->next = before;
    item->prev = before->prev;
    before->prev = item;
    if (item->prev != nullptr) {
        item->prev->next = item;
    } else {
        list->first = item;
    }
    ++list->item_count;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_InsertData(ZPR_List* list, ZPR_ListItem* before, void* data) {
    return ZPR_List_InsertDataEx(list, before, data, 0);
}

ZPR_Result ZPR_List_InsertDataEx(ZPR_List* list, ZPR_ListItem* before, void* data, ZPR_UInt32 extra) {
    ZPR_ListItem* item = NewItem(data, extra);
    if (item == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    return ZPR_List_InsertItem(list, before, item);
}

ZPR_Result ZPR_List_DetachItem(ZPR_List* list, ZPR_ListItem* item) {
    // The item must be linked in this list; nothing checks it, and the count drops regardless.
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        list->first = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    } else {
        list->last = item->prev;
    }
    // Cleared links are what DestroyItem later checks to tell a detached item from a linked one.
    item->next = nullptr;
    item->prev = nullptr;
    --list->item_count;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_DestroyItem(ZPR_List* list, ZPR_ListItem* item) {
    // A sole item has no neighbours while linked: it is recognised as the list's first item.
    if (item->next != nullptr || item->prev != nullptr || list->first == item) return ZPR_ERROR_INVALID_STATE;
    CallDestructor(list, item);
    delete item;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_List_RemoveItem(ZPR_List* list, ZPR_ListItem* item) {
    // The destructor runs on the item's data before the record is freed.
    ZPR_CHECK(ZPR_List_DetachItem(list, item));
    return ZPR_List_DestroyItem(list, item);
}

ZPR_Result ZPR_List_Remove(ZPR_List* list, const void* data) {
    // Matches by pointer identity, and only the first match is removed.
    ZPR_ListItem* item = ZPR_List_FindData(list, data);
    if (item == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    return ZPR_List_RemoveItem(list, item);
}

ZPR_ListItem* ZPR_List_GetFirstItem(const ZPR_List* list) { return list->first; }
ZPR_ListItem* ZPR_List_GetLastItem(const ZPR_List* list) { return list->last; }

ZPR_ListItem* ZPR_List_GetItem(const ZPR_List* list, ZPR_Size index) {
    // Walks index steps from the head, so the cost grows with the index.
    if (index >= list->item_count) return nullptr;
    ZPR_ListItem* item = list->first;
    while (index-- > 0 && item != nullptr) item = item->next;
    return item;
}

ZPR_Size ZPR_List_GetItemCount(const ZPR_List* list) { return list->item_count; }

ZPR_ListItem* ZPR_List_FindItem(const ZPR_List* list, const ZPR_ListItemFinder* finder) {
    for (ZPR_ListItem* item = list->first; item != nullptr; item = item->next)
        if (finder->test(finder, item->data, item->extra)) return item;
    return nullptr;
}

ZPR_ListItem* ZPR_List_FindData(const ZPR_List* list, const void* data) {
    for (ZPR_ListItem* item = list->first; item != nullptr; item = item->next)
        if (item->data == data) return item;
    return nullptr;
}

void* ZPR_ListItem_GetData(const ZPR_ListItem* item) { return item->data; }
ZPR_Result ZPR_ListItem_SetData(ZPR_ListItem* item, void* data) {
    // The old pointer is replaced without calling the list's destructor on it.
    item->data = data;
    return ZPR_SUCCESS;
}
ZPR_UInt32 ZPR_ListItem_GetExtra(const ZPR_ListItem* item) { return item->extra; }
ZPR_Result ZPR_ListItem_SetExtra(ZPR_ListItem* item, ZPR_UInt32 extra) {
    item->extra = extra;
    return ZPR_SUCCESS;
}
ZPR_ListItem* ZPR_ListItem_GetNext(const ZPR_ListItem* item) { return item->next; }
ZPR_ListItem* ZPR_ListItem_GetPrev(const ZPR_ListItem* item) { return item->prev; }
