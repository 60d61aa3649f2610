/*
 * Tests the reference-counted object base with a two-face probe class. Interface queries through
 * either face must return the same pointers, unknown ids, other versions and a null id give null,
 * and the object is deleted exactly when its last reference is released, which the probe reports
 * through a flag.
 */
#include <gtest/gtest.h>

#include "ZprObject.h"

namespace {

// A minimal two-face object: every face must answer the same ids with the same pointers.
class Probe : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    explicit Probe(bool* freed) : freed_(freed) {}
    // Sets the caller's flag so a test can see when the object is deleted.
    ~Probe() override { *freed_ = true; }
    // Reads nothing and reports the end, writing 0 to n when n is given.
    ZPR_Result Read(void*, ZPR_Size, ZPR_Size* n) override {
        if (n) *n = 0;
        return ZPR_ERROR_END_OF_STREAM;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* p) override { *p = 0; return ZPR_SUCCESS; }
    ZPR_Result GetSize(ZPR_UInt64* s) override { *s = 0; return ZPR_SUCCESS; }
    ZPR_Result GetAvailable(ZPR_UInt64* a) override { *a = 0; return ZPR_SUCCESS; }

private:
    bool* freed_;
};

TEST(ObjectModel, EveryFaceAnswersTheSameIds) {
    bool freed = false;
    auto* probe = new Probe(&freed);
    ZPR_Interface* faces[] = {static_cast<ZPR_InputStream*>(probe), static_cast<ZPR_RefCounted*>(probe)};
    const ZPR_InterfaceId base = ZPR_INTERFACE_ID_BASE, rc = ZPR_INTERFACE_ID_REF_COUNTED,
                          in = ZPR_INTERFACE_ID_INPUT_STREAM, out = ZPR_INTERFACE_ID_OUTPUT_STREAM,
                          wrong_version{2, 2}, unknown{99, 1};
    for (ZPR_Interface* face : faces) {
        EXPECT_EQ(face->GetInterface(&base), static_cast<ZPR_InputStream*>(probe));
        EXPECT_EQ(face->GetInterface(&in), static_cast<ZPR_InputStream*>(probe));
        EXPECT_EQ(face->GetInterface(&rc), static_cast<ZPR_RefCounted*>(probe));
        EXPECT_EQ(face->GetInterface(&out), nullptr);
        EXPECT_EQ(face->GetInterface(&wrong_version), nullptr);
        EXPECT_EQ(face->GetInterface(&unknown), nullptr);
        EXPECT_EQ(face->GetInterface(nullptr), nullptr);
    }
    // A matched AddRef and Release leave the count where new left it, so the object must survive.
    ZPR_AddRef(probe->MainInterface());
    ZPR_Release(probe->MainInterface());
    EXPECT_FALSE(freed);
    // Releasing through the other face drops the reference taken at creation and deletes the
    // object.
    ZPR_Release(faces[1]);
    EXPECT_TRUE(freed);
}

TEST(ObjectModel, RefHolderReleasesOnScopeExit) {
    bool freed = false;
    {
        // The holder adopts the reference from new; a null buffer is fine because Probe never
        // touches it.
        ZPR_Ref<ZPR_InputStream> holder(new Probe(&freed));
        ZPR_Size n = 7;
        EXPECT_EQ(holder->Read(nullptr, 1, &n), ZPR_ERROR_END_OF_STREAM);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(freed);
}

}  // namespace
