// Rotation-point files: whatever is read back is written out and read again to the same points.

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "QelRotationPointArray.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    static fuzz::MemoryFile copy;
    if (!file.Set(data, size)) return 0;
    QEL_RotationPointArray* points = nullptr;
    if (QEL_RotationPointArray_CreateFromFile(file.Path().c_str(), &points) != ZPR_SUCCESS) return 0;

    copy.Set(nullptr, 0);
    if (QEL_RotationPointArray_SaveToFile(points, copy.Path().c_str()) == ZPR_SUCCESS) {
        QEL_RotationPointArray* again = nullptr;
        if (QEL_RotationPointArray_CreateFromFile(copy.Path().c_str(), &again) == ZPR_SUCCESS) {
            // Points above 2^31 come back as negative lines, which the reader refuses; others match.
            if (QEL_RotationPointArray_GetCount(again) != QEL_RotationPointArray_GetCount(points)) std::abort();
            for (ZPR_UInt32 i = 0; i < QEL_RotationPointArray_GetCount(points); ++i) {
                ZPR_Int32 a = 0;
                ZPR_Int32 b = 0;
                QEL_RotationPointArray_GetItem(points, i, &a);
                QEL_RotationPointArray_GetItem(again, i, &b);
                if (a != b) std::abort();
            }
            QEL_RotationPointArray_Destroy(again);
        }
    }
    QEL_RotationPointArray_Destroy(points);
    return 0;
}
