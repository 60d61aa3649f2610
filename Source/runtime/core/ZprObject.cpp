/*
 * Forwards destruction to the object's own Destroy and returns its result.
 */
#include "ZprObject.h"

ZPR_Result ZPR_Disposable_Destroy(ZPR_Disposable* d) { return d->Destroy(); }
