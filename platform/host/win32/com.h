// The COM library of the Win32 stand-in: per-thread apartment counts, the
// in-process classes it can create, task memory, and the objects it handed
// out with their reference counts. Every object stays allocated until the
// machine goes, so a call on a released object is reported instead of
// reaching freed memory. End-of-run checks: a thread left initialised, an
// object still referenced, task memory not freed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "um/um.h"

namespace sim {

class ComLibrary;

// What every object of the stand-in shares: its reference count and the
// checks on it.
class ComObject {
public:
    ComObject(ComLibrary &com, std::string name) : com_(com), name_(std::move(name)) {}
    virtual ~ComObject() = default;
    const std::string &Name() const { return name_; }
    ULONG References() const { return references_; }
    bool Alive() const { return references_ > 0; }

protected:
    // The IUnknown half of every interface the object implements.
    ULONG DoAddRef();
    ULONG DoRelease();
    // QueryInterface over the object's interfaces, the first of which also
    // answers for IUnknown.
    struct Interface {
        const IID *iid;
        void *pointer;
    };
    HRESULT Answer(REFIID riid, void **ppv, std::initializer_list<Interface> interfaces);
    // Reports a call on a released object, or on a thread without COM;
    // false when the call must not go on.
    bool Usable(const char *method);
    // The last reference went.
    virtual void OnLastRelease() {}
    ComLibrary &com_;

private:
    friend class ComLibrary;
    std::string name_;
    ULONG references_ = 1;
};

struct ComSettings {
    // CoInitialize fails with this (S_OK: it does not fail).
    HRESULT initializeFailure = S_OK;
    // The network configuration class is registered (CoCreateInstance of
    // CLSID_CNetCfg works).
    bool netCfgRegistered = true;
};

class ComLibrary : public Service {
public:
    explicit ComLibrary(Machine &machine) : machine_(machine) {}
    // Reports "com.initialize_unbalanced" per thread left initialised,
    // "com.object_leak" per object still referenced, "com.task_memory_leak"
    // per block not freed.
    void OnFinish() override;

    ComSettings &Settings() { return settings_; }
    Machine &Owner() { return machine_; }

    // --- what the API routines keep ---
    HRESULT Initialize();
    void Uninitialize();
    int Initialized(const Context *thread) const;
    int InitializedHere() const { return Initialized(CurrentContext()); }
    // Takes ownership; the object starts with one reference.
    template <class T>
    T *Adopt(std::unique_ptr<T> object) {
        T *raw = object.get();
        objects_.push_back(std::move(object));
        ++created_;
        return raw;
    }
    void *TaskAlloc(size_t bytes);
    bool TaskFree(void *block);
    // A copy of the text in task memory, as the network configuration hands
    // its texts out.
    LPWSTR TaskString(const std::u16string &text);

    // --- for tests ---
    int InitializeCalls() const { return initializeCalls_; }
    size_t ObjectsCreated() const { return created_; }
    size_t LiveObjects() const;
    size_t TaskBlocks() const { return taskMemory_.size(); }

private:
    Machine &machine_;
    ComSettings settings_;
    std::map<const Context *, int> apartments_;
    std::vector<std::unique_ptr<ComObject>> objects_;
    std::map<void *, size_t> taskMemory_;
    size_t created_ = 0;
    int initializeCalls_ = 0;
};

ComLibrary &CurrentCom();

}  // namespace sim
