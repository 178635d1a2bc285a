// ole32 for the uninstaller: CoInitialize and CoUninitialize counted per
// thread as documented (the first call S_OK, every further one S_FALSE, each
// balanced by one CoUninitialize), CoCreateInstance of the one in-process
// class the stand-in serves (the network configuration), and task memory.
#include <cstdlib>

#include "win32/com.h"
#include "win32/netcfg.h"

namespace sim {

// Keeps the books for COM and turns misuse into reports on the machine. The exported functions at
// the end pass to the current machine's ComLibrary, which holds an initialisation count per
// thread, the objects it has adopted and a table of task memory blocks. Objects derive from
// ComObject, whose reference counting and QueryInterface go through Usable first. OnFinish reports
// what the program left open.
ComLibrary &CurrentCom() { return CurrentMachine().Get<ComLibrary>(); }

ULONG ComObject::DoAddRef() {
    // A count of zero is final: AddRef cannot revive a released object.
    if (!Usable("AddRef")) return 0;
    return ++references_;
}

ULONG ComObject::DoRelease() {
    if (!Usable("Release")) return 0;
    // The derived class's cleanup runs once, when the count falls to zero.
    if (--references_ == 0) OnLastRelease();
    return references_;
}

HRESULT ComObject::Answer(REFIID riid, void **ppv, std::initializer_list<Interface> interfaces) {
    if (!Usable("QueryInterface")) return E_UNEXPECTED;
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The first interface listed also answers IUnknown, so the order given by the caller decides
    // the object's identity pointer.
    for (const Interface &i : interfaces)
        if (IsEqualIID(riid, *i.iid) || (&i == interfaces.begin() && IsEqualIID(riid, IID_IUnknown))) {
            *ppv = i.pointer;
            DoAddRef();
            return S_OK;
        }
    return E_NOINTERFACE;
}

bool ComObject::Usable(const char *method) {
    if (references_ == 0) {
        com_.Owner().Report("com.released_object_used", std::string(method) + " on " + name_ + " after its last Release");
        return false;
    }
    // Only a released object stops the call. On a thread without COM the misuse is reported but
    // the call proceeds, so a late Release still lowers the count.
    if (com_.InitializedHere() == 0)
        com_.Owner().Report("com.used_after_uninitialize", std::string(method) + " on " + name_ +
                                                               " on a thread without COM (" + CurrentContext()->name + ")");
    return true;
}

HRESULT ComLibrary::Initialize() {
    ++initializeCalls_;
    // A configured failure returns before the count changes, so it needs no CoUninitialize.
    // S_FALSE below does count and needs one.
    if (FAILED(settings_.initializeFailure)) return settings_.initializeFailure;
    int &count = apartments_[CurrentContext()];
    return count++ == 0 ? S_OK : S_FALSE;
}

void ComLibrary::Uninitialize() {
    auto it = apartments_.find(CurrentContext());
    if (it == apartments_.end() || it->second == 0) {
        machine_.Report("com.unbalanced_uninitialize",
                        "CoUninitialize without a CoInitialize to balance on " + CurrentContext()->name);
        return;
    }
    if (--it->second == 0) apartments_.erase(it);
}

int ComLibrary::Initialized(const Context *thread) const {
    auto it = apartments_.find(thread);
    return it == apartments_.end() ? 0 : it->second;
}

size_t ComLibrary::LiveObjects() const {
    size_t live = 0;
    // Objects whose count reached zero can still be in the list, so each is asked whether it is
    // alive.
    for (const auto &o : objects_) live += o->Alive() ? 1 : 0;
    return live;
}

void *ComLibrary::TaskAlloc(size_t bytes) {
    void *block = malloc(bytes ? bytes : 1);
    if (block) taskMemory_[block] = bytes;
    return block;
}

bool ComLibrary::TaskFree(void *block) {
    // The lookup comes before free, so a foreign pointer or a second free of the same block is
    // reported and never reaches the heap.
    auto it = taskMemory_.find(block);
    if (it == taskMemory_.end()) {
        machine_.Report("com.bad_task_free", "CoTaskMemFree of a block task memory does not hold");
        return false;
    }
    free(block);
    taskMemory_.erase(it);
    return true;
}

LPWSTR ComLibrary::TaskString(const std::u16string &text) {
    // One extra WCHAR holds the terminator: three characters take four.
    auto *out = static_cast<LPWSTR>(TaskAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
}

void ComLibrary::OnFinish() {
    for (const auto &[thread, count] : apartments_)
        if (count > 0)
            machine_.Report("com.initialize_unbalanced", "COM still initialised " + std::to_string(count) +
                                                             " time(s) on " + thread->name);
    apartments_.clear();
    for (const auto &o : objects_)
        if (o->Alive())
            machine_.Report("com.object_leak",
                            o->Name() + " still holds " + std::to_string(o->References()) + " reference(s)");
    // Leaked blocks are freed after being reported, so the program's leak does not become the
    // host's.
    for (auto &[block, size] : taskMemory_) {
        machine_.Report("com.task_memory_leak", "task memory of " + std::to_string(size) + " bytes not freed");
        free(block);
    }
    taskMemory_.clear();
}

}  // namespace sim

using sim::CurrentCom;

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
    // Refused before counting, so this failure needs no balancing call.
    if (pvReserved) return E_INVALIDARG;
    return CurrentCom().Initialize();
}

void WINAPI CoUninitialize(void) { CurrentCom().Uninitialize(); }

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    sim::ComLibrary &com = CurrentCom();
    if (com.InitializedHere() == 0) return CO_E_NOTINITIALIZED;
    // The context is a bit mask: CLSCTX_ALL passes because it includes the in-process bit, while
    // CLSCTX_LOCAL_SERVER alone gives REGDB_E_CLASSNOTREG.
    if (!IsEqualCLSID(rclsid, CLSID_CNetCfg) || !com.Settings().netCfgRegistered ||
        !(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return sim::CreateNetCfgObject(riid, ppv);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return CurrentCom().TaskAlloc(cb); }

void WINAPI CoTaskMemFree(LPVOID pv) {
    // Null is allowed and ignored; TaskFree would report it as an unknown block.
    if (pv) CurrentCom().TaskFree(pv);
}
