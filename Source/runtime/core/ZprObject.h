#pragma once
// The object model: interface ids, the interfaces every layer shares, and one template that
// answers GetInterface and counts references for any list of faces.

#include <new>
#include <type_traits>

#include "ZprResults.h"

struct ZPR_InterfaceId {
    ZPR_UInt32 id;
    ZPR_UInt32 version;
};

constexpr bool operator==(const ZPR_InterfaceId& a, const ZPR_InterfaceId& b) {
    return a.id == b.id && a.version == b.version;
}

inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_BASE{1, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_REF_COUNTED{2, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_DISPOSABLE{3, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_4{4, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_INPUT_STREAM{5, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_OUTPUT_STREAM{6, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_SOCKET{7, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_DATAGRAM_SOCKET{8, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_SERVER_SOCKET{9, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_10{10, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_11{11, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_12{12, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_FILE{13, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_14{14, 1};
inline constexpr ZPR_InterfaceId ZPR_INTERFACE_ID_MULTICAST_SOCKET{15, 1};

// Slot 0 of every interface.
class ZPR_Interface {
public:
    virtual ZPR_Interface* GetInterface(const ZPR_InterfaceId* id) = 0;

protected:
    ~ZPR_Interface() = default;
};

class ZPR_RefCounted : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_REF_COUNTED;
    virtual ZPR_Result AddRef() = 0;
    virtual ZPR_Result Release() = 0;

protected:
    ~ZPR_RefCounted() = default;
};

class ZPR_Disposable : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_DISPOSABLE;
    virtual ZPR_Result Destroy() = 0;

protected:
    ~ZPR_Disposable() = default;
};

class ZPR_InputStream : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_INPUT_STREAM;
    virtual ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) = 0;
    virtual ZPR_Result Seek(ZPR_UInt64 position) = 0;
    virtual ZPR_Result Tell(ZPR_UInt64* position) = 0;
    virtual ZPR_Result GetSize(ZPR_UInt64* size) = 0;
    virtual ZPR_Result GetAvailable(ZPR_UInt64* available) = 0;

protected:
    ~ZPR_InputStream() = default;
};

class ZPR_OutputStream : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_OUTPUT_STREAM;
    virtual ZPR_Result Write(const void* buffer, ZPR_Size bytes_to_write, ZPR_Size* bytes_written) = 0;
    virtual ZPR_Result Seek(ZPR_UInt64 position) = 0;
    virtual ZPR_Result Tell(ZPR_UInt64* position) = 0;
    virtual ZPR_Result Flush() = 0;

protected:
    ~ZPR_OutputStream() = default;
};

// Adapters for an object that offers both stream faces with different meanings of Seek and Tell
// (for example separate read and write positions): each face forwards to its own pair.
class ZPR_InputFace : public ZPR_InputStream {
public:
    ZPR_Result Seek(ZPR_UInt64 position) final { return InputSeek(position); }
    ZPR_Result Tell(ZPR_UInt64* position) final { return InputTell(position); }

protected:
    virtual ZPR_Result InputSeek(ZPR_UInt64 position) = 0;
    virtual ZPR_Result InputTell(ZPR_UInt64* position) = 0;
    ~ZPR_InputFace() = default;
};

class ZPR_OutputFace : public ZPR_OutputStream {
public:
    ZPR_Result Seek(ZPR_UInt64 position) final { return OutputSeek(position); }
    ZPR_Result Tell(ZPR_UInt64* position) final { return OutputTell(position); }

protected:
    virtual ZPR_Result OutputSeek(ZPR_UInt64 position) = 0;
    virtual ZPR_Result OutputTell(ZPR_UInt64* position) = 0;
    ~ZPR_OutputFace() = default;
};

// Typed lookup: asks any face for interface I.
template <class I>
I* ZPR_GetInterface(ZPR_Interface* face) {
    if (face == nullptr) return nullptr;
    return static_cast<I*>(face->GetInterface(&I::kInterfaceId));
}

ZPR_Result ZPR_Disposable_Destroy(ZPR_Disposable* d);

// Gives up one reference of a reference-counted object through any of its faces (null is allowed).
inline void ZPR_Release(ZPR_Interface* face) {
    if (ZPR_RefCounted* rc = ZPR_GetInterface<ZPR_RefCounted>(face)) rc->Release();
}
inline void ZPR_AddRef(ZPR_Interface* face) {
    if (ZPR_RefCounted* rc = ZPR_GetInterface<ZPR_RefCounted>(face)) rc->AddRef();
}

// Answers GetInterface for the faces listed (main face first); id 1 yields the main face.
template <class MainFace, class... OtherFaces>
class ZPR_Object : public MainFace, public OtherFaces... {
public:
    ZPR_Interface* GetInterface(const ZPR_InterfaceId* id) override {
        if (id == nullptr) return nullptr;
        if (*id == ZPR_INTERFACE_ID_BASE) return static_cast<MainFace*>(this);
        if (*id == MainFace::kInterfaceId) return static_cast<MainFace*>(this);
        // The first other face with that id; the || fold stops at it.
        ZPR_Interface* found = nullptr;
        const bool known =
            ((*id == OtherFaces::kInterfaceId && (found = static_cast<OtherFaces*>(this)) != nullptr) || ...);
        return known ? found : nullptr;
    }

    MainFace* MainInterface() { return static_cast<MainFace*>(this); }

    virtual ~ZPR_Object() = default;
};

// A reference-counted object: ZPR_RefCounted must be one of the faces. Starts with one reference
// owned by its creator; the last Release deletes the object.
template <class MainFace, class... OtherFaces>
class ZPR_RefCountedObject : public ZPR_Object<MainFace, OtherFaces...> {
    static_assert((std::is_same_v<MainFace, ZPR_RefCounted> || ... ||
                   std::is_same_v<OtherFaces, ZPR_RefCounted>),
                  "a reference-counted object lists ZPR_RefCounted among its faces");

public:
    ZPR_Result AddRef() override {
        ++reference_count_;
        return ZPR_SUCCESS;
    }
    ZPR_Result Release() override {
        if (--reference_count_ <= 0) delete this;
        return ZPR_SUCCESS;
    }
    ZPR_Int32 ReferenceCount() const { return reference_count_; }

private:
    ZPR_Int32 reference_count_ = 1;
};

// Keeps one reference to a reference-counted object through one of its faces, released on scope
// exit. Adopt() takes a reference that the caller already holds.
template <class I>
class ZPR_Ref {
public:
    ZPR_Ref() = default;
    explicit ZPR_Ref(I* adopted) : ptr_(adopted) {}
    ZPR_Ref(const ZPR_Ref&) = delete;
    ZPR_Ref& operator=(const ZPR_Ref&) = delete;
    ZPR_Ref(ZPR_Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ZPR_Ref& operator=(ZPR_Ref&& other) noexcept {
        if (this != &other) {
            Reset();
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
        }
        return *this;
    }
    ~ZPR_Ref() { Reset(); }

    void Reset(I* adopted = nullptr) {
        if (ptr_ != nullptr) ZPR_Release(ptr_);
        ptr_ = adopted;
    }
    I* Detach() {
        I* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    I* get() const { return ptr_; }
    I* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // Out-parameter for constructors that hand out a new reference.
    I** out() {
        Reset();
        return &ptr_;
    }

private:
    I* ptr_ = nullptr;
};
