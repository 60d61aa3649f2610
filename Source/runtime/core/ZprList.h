#pragma once
// Doubly linked list of items carrying a pointer and a 32-bit word. The list owns the item records;
// what the items point to is freed by the optional item destructor.

#include "ZprResults.h"

struct ZPR_ListItem {
    void* data;
    ZPR_UInt32 extra;
    ZPR_ListItem* next;
    ZPR_ListItem* prev;
};

// Called with the list's own copy of the record, so destroy finds its context in instance.
struct ZPR_ListItemDestructor {
    void* instance;
    ZPR_Result (*destroy)(const ZPR_ListItemDestructor* self, void* data, ZPR_UInt32 extra);
};

struct ZPR_ListItemFinder {
    void* instance;
    int (*test)(const ZPR_ListItemFinder* self, void* data, ZPR_UInt32 extra);
};

struct ZPR_List {
    ZPR_Size item_count;
    ZPR_ListItem* first;
    ZPR_ListItem* last;
    ZPR_ListItemDestructor destructor;
};

ZPR_Result ZPR_List_Create(ZPR_List** out);
ZPR_Result ZPR_List_CreateEx(const ZPR_ListItemDestructor* destructor, ZPR_List** out);
ZPR_Result ZPR_List_Destroy(ZPR_List* list);
ZPR_Result ZPR_List_Clear(ZPR_List* list);

ZPR_ListItem* ZPR_ListItem_Create();
ZPR_Result ZPR_List_AddItem(ZPR_List* list, ZPR_ListItem* item);
ZPR_Result ZPR_List_AddData(ZPR_List* list, void* data);
ZPR_Result ZPR_List_AddDataEx(ZPR_List* list, void* data, ZPR_UInt32 extra);
// Inserts just before `before`, or at the tail when `before` is null.
ZPR_Result ZPR_List_InsertItem(ZPR_List* list, ZPR_ListItem* before, ZPR_ListItem* item);
ZPR_Result ZPR_List_InsertData(ZPR_List* list, ZPR_ListItem* before, void* data);
ZPR_Result ZPR_List_InsertDataEx(ZPR_List* list, ZPR_ListItem* before, void* data, ZPR_UInt32 extra);
ZPR_Result ZPR_List_DetachItem(ZPR_List* list, ZPR_ListItem* item);
// Frees a detached item (destructor first); -10004 for an item that is still linked.
ZPR_Result ZPR_List_DestroyItem(ZPR_List* list, ZPR_ListItem* item);
ZPR_Result ZPR_List_RemoveItem(ZPR_List* list, ZPR_ListItem* item);
// Removes the first item carrying data; -10012 when there is none.
ZPR_Result ZPR_List_Remove(ZPR_List* list, const void* data);

ZPR_ListItem* ZPR_List_GetFirstItem(const ZPR_List* list);
ZPR_ListItem* ZPR_List_GetLastItem(const ZPR_List* list);
ZPR_ListItem* ZPR_List_GetItem(const ZPR_List* list, ZPR_Size index);
ZPR_Size ZPR_List_GetItemCount(const ZPR_List* list);
ZPR_ListItem* ZPR_List_FindItem(const ZPR_List* list, const ZPR_ListItemFinder* finder);
ZPR_ListItem* ZPR_List_FindData(const ZPR_List* list, const void* data);

void* ZPR_ListItem_GetData(const ZPR_ListItem* item);
ZPR_Result ZPR_ListItem_SetData(ZPR_ListItem* item, void* data);
ZPR_UInt32 ZPR_ListItem_GetExtra(const ZPR_ListItem* item);
ZPR_Result ZPR_ListItem_SetExtra(ZPR_ListItem* item, ZPR_UInt32 extra);
ZPR_ListItem* ZPR_ListItem_GetNext(const ZPR_ListItem* item);
ZPR_ListItem* ZPR_ListItem_GetPrev(const ZPR_ListItem* item);
