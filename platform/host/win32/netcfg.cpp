// netcfgx's network configuration objects over the simulated machine's
// network configuration: the configuration object (INetCfg with its
// INetCfgLock), component objects, and class objects (INetCfgClass with
// INetCfgClassSetup). A removal waits in the configuration object until
// Apply; Uninitialize and Cancel drop it. What the uninstaller never calls
// (enumerations, installs, property pages) answers E_NOTIMPL.
#include "win32/netcfg.h"

#include <cctype>
#include <cstdio>

#include "sim/registry.h"
#include "win32/com.h"

// Carries a component removal from lookup to registry deletion. CreateNetCfgObject makes a
// configuration object; the caller takes the write lock, calls Initialize, finds a component and
// its class, and passes the component to the class's DeInstall, which puts it on the
// configuration's pending list. Apply hands that list to NetworkConfiguration, which deletes the
// keys; Uninitialize must come before ReleaseWriteLock. Configuration and class objects work on
// one NetworkConfiguration, which keeps the lock, the log of calls and the queues of scripted
// results, and reads the components from the registry anew at each lookup.
const CLSID CLSID_CNetCfg = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfg = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgLock = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgComponent = {0xC0E8AE99, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgClass = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgClassSetup = {0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

namespace sim {

namespace {

std::string GuidText(const GUID &g) {
    // The braced form has 38 characters, so 40 leaves room for the terminator.
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Accepts the 38-character braced form that GuidText writes. The 12 conversions are three leading
// fields, eight bytes and the closing brace, so a text that stops early or ends in another
// character fails. On failure *g keeps its old value.
bool ParseGuid(const std::string &text, GUID *g) {
    unsigned d1, d2, d3, b[8];
    char close = 0;
    if (text.size() != 38 || sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}')
        return false;
    // %x stores a whole unsigned, which would overrun the 16-bit and 8-bit fields, so the values
    // pass through temporaries and are narrowed here.
    g->Data1 = d1;
    g->Data2 = USHORT(d2);
    g->Data3 = USHORT(d3);
    for (int i = 0; i < 8; ++i) g->Data4[i] = UCHAR(b[i]);
    return true;
}

bool IsNetClass(const GUID &g) {
    for (const GUID &c : {kNetClassAdapter, kNetClassClient, kNetClassService, kNetClassProtocol})
        if (IsEqualGUID(g, c)) return true;
    return false;
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values, so a char above 0x7F has to become unsigned first.
    for (auto &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The log lines are built before the methods test their arguments, so a null id or client must
// still give text.
std::string Narrow(LPCWSTR text) { return text ? Registry::Narrow(text) : std::string("(null)"); }

class NetCfgObject;

class ComponentObject final : public ComObject, public INetCfgComponent {
public:
    // The base is constructed before component_, so component.id is still intact when the name is
    // built; the move comes after.
    ComponentObject(ComLibrary &com, NetComponent component)
        : ComObject(com, "network component " + component.id), component_(std::move(component)) {}
    const NetComponent &Component() const { return component_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        return Answer(riid, ppv, {{&IID_INetCfgComponent, static_cast<INetCfgComponent *>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *out) override { return Text(component_.displayName, out); }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHelpText(LPWSTR *out) override { return Text("", out); }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *out) override { return Text(component_.id, out); }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(LPDWORD out) override {
        if (!Usable("GetCharacteristics")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        *out = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInstanceGuid(GUID *out) override {
        if (!Usable("GetInstanceGuid")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        // The instance GUID is the last segment of the registry key: for a key ending in
        // "\{C0A1F001-4E7C-4B1D-9A33-5E2100000000}" the text after the last backslash is parsed. A
        // segment that is not a GUID gives E_FAIL.
        return ParseGuid(component_.key.substr(component_.key.rfind('\\') + 1), out) ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetPnpDevNodeId(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClassGuid(GUID *out) override {
        if (!Usable("GetClassGuid")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        *out = component_.classGuid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindName(LPWSTR *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceStatus(ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenParamKey(HKEY *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RaisePropertyUi(HWND, DWORD, IUnknown *) override { return E_NOTIMPL; }

private:
    // Shared by the string getters. The text is copied into task memory that the caller must
    // release with CoTaskMemFree; a block left over is reported when the library finishes.
    HRESULT Text(const std::string &text, LPWSTR *out) {
        if (!Usable("a text query")) return E_UNEXPECTED;
        if (!out) return E_POINTER;
        *out = com_.TaskString(Registry::Widen(text));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    NetComponent component_;
};

class NetCfgObject final : public ComObject, public INetCfg, public INetCfgLock {
public:
    NetCfgObject(ComLibrary &com, NetworkConfiguration &net, int serial)
        : ComObject(com, "network configuration #" + std::to_string(serial)), net_(net) {}

    bool Initialised() const { return initialised_; }
    // Both sides use the NetCfgObject pointer. An interface pointer stored in the lock could
    // differ from it, because the class has several bases.
    bool HoldsLock() const { return net_.lock.who == NetworkConfiguration::Lock::Program && net_.lock.object == this; }
    // Compares registry keys, not ids, because the key names one instance.
    bool Pending(const NetComponent &c) const {
        for (const auto &p : pending_)
            if (p.key == c.key) return true;
        return false;
    }
    void Propose(const NetComponent &c) { pending_.push_back(c); }
    // An installed component not removed in this configuration.
    std::optional<NetComponent> Visible(LPCWSTR id, const GUID *classGuid) const {
        // Find knows nothing of pending removals. The filter hides a component from this
        // configuration as soon as DeInstall accepts it, while Installed and other configurations
        // see it until Apply.
        auto c = net_.Find(id, classGuid);
        if (c && Pending(*c)) return std::nullopt;
        return c;
    }
    // The new object's first reference passes to the caller. It holds a copy of the component, so
    // its id and GUIDs can still be read after Apply has deleted the keys.
    HRESULT NewComponent(const NetComponent &c, INetCfgComponent **out) {
        *out = com_.Adopt(std::make_unique<ComponentObject>(com_, c));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        // The order matters: Answer returns the first entry for IUnknown too, so one object gives
        // the same IUnknown pointer at each query.
        return Answer(riid, ppv,
                      {{&IID_INetCfg, static_cast<INetCfg *>(this)}, {&IID_INetCfgLock, static_cast<INetCfgLock *>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

    // --- INetCfg ---
    HRESULT STDMETHODCALLTYPE Initialize(PVOID) override {
        if (!Call("Initialize")) return E_UNEXPECTED;
        if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
        // A scripted failure leaves the object uninitialised, so Initialize may be called again
        // and then takes the next scripted result.
        HRESULT hr = net_.NextInitialize();
        if (SUCCEEDED(hr)) initialised_ = true;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Uninitialize() override {
        if (!Call("Uninitialize")) return E_UNEXPECTED;
        if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
        // Only the pending removals and the initialised state go; the write lock stays held until
        // ReleaseWriteLock.
        pending_.clear();
        initialised_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Apply() override {
        if (!Call("Apply")) return E_UNEXPECTED;
        if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
        if (!HoldsLock()) return NETCFG_E_NO_WRITE_LOCK;
        // The result is drawn before any key is deleted. A failure therefore keeps the whole
        // pending list for another Apply or a Cancel, while a success code other than S_OK still
        // commits the removals and is returned unchanged.
        HRESULT hr = net_.NextApply();
        if (FAILED(hr)) return hr;
        for (const auto &c : pending_) net_.Remove(c);
        pending_.clear();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override {
        if (!Call("Cancel")) return E_UNEXPECTED;
        // Works without Initialize and changes neither the initialised state nor the lock.
        pending_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(const GUID *, IEnumNetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent **out) override {
        if (!Call("FindComponent " + Narrow(id))) return E_UNEXPECTED;
        if (out) *out = nullptr;
        if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
        if (!id) return E_POINTER;
        // Not installed: S_FALSE and no component, as the class's own
        // FindComponent documents it.
        auto c = Visible(id, nullptr);
        if (!c) return S_FALSE;
        // Without an out pointer the call is a plain test for existence, and no object is made.
        return out ? NewComponent(*c, out) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryNetCfgClass(const GUID *classGuid, REFIID riid, void **ppv) override;

    // --- INetCfgLock ---
    HRESULT STDMETHODCALLTYPE AcquireWriteLock(DWORD timeout, LPCWSTR client, LPWSTR *holder) override {
        if (!Call("AcquireWriteLock " + std::to_string(timeout) + " " + Narrow(client))) return E_UNEXPECTED;
        if (holder) *holder = nullptr;
        // The lock has to be taken before Initialize. This test comes before the holder test, so
        // an initialised configuration is refused even when it already holds the lock.
        if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
        if (!client) return E_POINTER;
        NetworkConfiguration::Lock &lock = net_.lock;
        // Taking the lock again is not counted: one ReleaseWriteLock frees it however often it was
        // acquired.
        if (HoldsLock()) return S_OK;
        if (lock.who == NetworkConfiguration::Lock::Free) {
            lock = {NetworkConfiguration::Lock::Program, this, Registry::Narrow(client), 0};
            return S_OK;
        }
        // Someone else holds it: the attempt waits its whole time-out.
        WaitState wait;
        wait.hasDeadline = true;
        // The time-out is widened before the multiplication, so a large DWORD cannot wrap in 32
        // bits.
        wait.deadline = net_.Owner().Now() + uint64_t(timeout) * kMillisecond;
        wait.what = "waiting for the network configuration's write lock";
        net_.Owner().Block(std::move(wait));
        // The name is copied before the lock may be cleared, so the last refused caller still
        // learns who held it. With refusals at 2, the first attempt leaves 1, the second leaves 0
        // and frees the lock but still returns S_FALSE, and the third succeeds. A count of -1
        // fails the "> 0" test and never runs down. Another configuration of the same program also
        // ends up here, and is refused without any counting.
        std::string name = lock.client;
        if (lock.who == NetworkConfiguration::Lock::OtherProgram && lock.refusals > 0 && --lock.refusals == 0)
            lock = {};
        if (holder) *holder = com_.TaskString(Registry::Widen(name));
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE ReleaseWriteLock() override {
        if (!Call("ReleaseWriteLock")) return E_UNEXPECTED;
        // Mirrors AcquireWriteLock: the lock can change hands only while this object is
        // uninitialised.
        if (initialised_) return NETCFG_E_ALREADY_INITIALIZED;
        if (!HoldsLock()) return NETCFG_E_NO_WRITE_LOCK;
        net_.lock = {};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsWriteLocked(LPWSTR *holder) override {
        if (!Call("IsWriteLocked")) return E_UNEXPECTED;
        if (!holder) return E_POINTER;
        *holder = nullptr;
        // Needs no initialisation, and answers S_OK for this object's own lock as well as for
        // another holder's.
        if (net_.lock.who == NetworkConfiguration::Lock::Free) return S_FALSE;
        *holder = com_.TaskString(Registry::Widen(net_.lock.client));
        return S_OK;
    }

    NetworkConfiguration &Net() { return net_; }

private:
    // Notes the call before testing the object, so a call on a released object is logged too.
    // Methods that answer E_NOTIMPL do not come through here and leave no line.
    bool Call(const std::string &call) {
        net_.Note(call);
        return Usable(call.c_str());
    }
    // A configuration dropped while it is initialised or holds the lock:
    // the program forgot a step. The system lets go of both.
    void OnLastRelease() override {
        // DoRelease gets here when the count reaches zero. Each class object holds a reference, so
        // one that was never released keeps these checks from running.
        if (initialised_) net_.Owner().Report("netcfg.not_uninitialized", Name() + " released while initialised");
        if (HoldsLock()) {
            net_.Owner().Report("netcfg.lock_not_released", Name() + " released while it holds the write lock");
            net_.lock = {};
        }
        initialised_ = false;
        pending_.clear();
    }

    NetworkConfiguration &net_;
    bool initialised_ = false;
    std::vector<NetComponent> pending_;
};

// One class of components of a configuration; it keeps the configuration
// referenced while it lives.
class ClassObject final : public ComObject, public INetCfgClass, public INetCfgClassSetup {
public:
    ClassObject(ComLibrary &com, NetCfgObject *owner, const GUID &classGuid)
        : ComObject(com, "network class " + GuidText(classGuid)), owner_(owner), class_(classGuid) {
        // The raw pointer stays valid because of this reference; OnLastRelease gives it back.
        owner_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
        return Answer(riid, ppv,
                      {{&IID_INetCfgClass, static_cast<INetCfgClass *>(this)},
                       {&IID_INetCfgClassSetup, static_cast<INetCfgClassSetup *>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

    // --- INetCfgClass ---
    HRESULT STDMETHODCALLTYPE FindComponent(LPCWSTR id, INetCfgComponent **out) override {
        if (!Call("class FindComponent " + Narrow(id))) return E_UNEXPECTED;
        if (out) *out = nullptr;
        if (!owner_->Initialised()) return NETCFG_E_NOT_INITIALIZED;
        if (!id) return E_POINTER;
        // The class narrows the search, so an id installed under another class gives S_FALSE here
        // though the configuration's own FindComponent would return it.
        auto c = owner_->Visible(id, &class_);
        if (!c) return S_FALSE;
        return out ? owner_->NewComponent(*c, out) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumComponents(IEnumNetCfgComponent **) override { return E_NOTIMPL; }

    // --- INetCfgClassSetup ---
    HRESULT STDMETHODCALLTYPE SelectAndInstall(HWND, OBO_TOKEN *, INetCfgComponent **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Install(LPCWSTR, OBO_TOKEN *, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                      INetCfgComponent **) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeInstall(INetCfgComponent *component, OBO_TOKEN *obo, LPWSTR *refs) override {
        // Null for a null argument and for a component of another implementation. The log line
        // allows for that, and the argument is refused only after the state checks, so a missing
        // lock is reported first.
        auto *ours = dynamic_cast<ComponentObject *>(component);
        if (!Call("DeInstall " + (ours ? ours->Component().id : std::string("(unknown)")))) return E_UNEXPECTED;
        if (refs) *refs = nullptr;
        if (!owner_->Initialised()) return NETCFG_E_NOT_INITIALIZED;
        if (!owner_->HoldsLock()) return NETCFG_E_NO_WRITE_LOCK;
        if (!ours || !IsEqualGUID(ours->Component().classGuid, class_)) return E_INVALIDARG;
        // Only adapters may be removed without saying on whose behalf.
        if (!obo && !IsEqualGUID(class_, kNetClassAdapter)) return E_INVALIDARG;
        // The component object is a copy made at lookup and can outlive what it describes. This
        // refuses a second DeInstall before Apply, and one made after Apply when no component of
        // that id is left in the class.
        if (owner_->Pending(ours->Component()) || !owner_->Net().Find(Registry::Widen(ours->Component().id), &class_))
            return E_INVALIDARG;
        HRESULT hr = owner_->Net().NextDeInstall();
        // NETCFG_S_STILL_REFERENCED passes SUCCEEDED although the component has to stay, so it is
        // tested separately and nothing is proposed for Apply.
        if (SUCCEEDED(hr) && hr != NETCFG_S_STILL_REFERENCED) owner_->Propose(ours->Component());
        return hr;
    }

private:
    bool Call(const std::string &call) {
        owner_->Net().Note(call);
        return Usable(call.c_str());
    }
    // This may be the configuration's last reference, in which case its own OnLastRelease runs
    // from here.
    void OnLastRelease() override { owner_->Release(); }

    NetCfgObject *owner_;
    GUID class_;
};

HRESULT NetCfgObject::QueryNetCfgClass(const GUID *classGuid, REFIID riid, void **ppv) {
    if (!Call("QueryNetCfgClass " + (classGuid ? GuidText(*classGuid) : std::string("(null)")))) return E_UNEXPECTED;
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!initialised_) return NETCFG_E_NOT_INITIALIZED;
    if (!classGuid || !IsNetClass(*classGuid)) return E_INVALIDARG;
    ClassObject *object = com_.Adopt(std::make_unique<ClassObject>(com_, this, *classGuid));
    // QueryInterface adds the caller's reference and the Release below drops the creating one. If
    // the interface is unknown, that Release is the last, and it also returns the reference on
    // this configuration.
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace

NetworkConfiguration &CurrentNetworkConfiguration() { return CurrentMachine().Get<NetworkConfiguration>(); }

HRESULT CreateNetCfgObject(REFIID riid, void **ppv) {
    ComLibrary &com = CurrentCom();
    NetworkConfiguration &net = CurrentNetworkConfiguration();
    // The serial number goes into the object's name, so reports can tell several configurations
    // apart.
    NetCfgObject *object = com.Adopt(std::make_unique<NetCfgObject>(com, net, int(com.ObjectsCreated()) + 1));
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

std::string NetworkConfiguration::AddComponent(const NetComponentSpec &spec) {
    Registry &reg = machine_.Get<Registry>();
    ++instances_;
    // The counter makes the instance GUID unique and repeatable: the first component gets Data1
    // 0xC0A1F001, the second 0xC0A1F002.
    GUID instance = {0xC0A1F000u + unsigned(instances_), 0x4E7C, 0x4B1D, {0x9A, 0x33, 0x5E, 0x21, 0x00, 0x00, 0x00, 0x00}};
    std::string key = std::string(kRoot) + "\\" + GuidText(spec.classGuid) + "\\" + GuidText(instance);
    reg.CreateKey(key);
    reg.SetString(key, "ComponentId", spec.id);
    reg.SetString(key, "DisplayName", spec.displayName);
    if (!spec.service.empty()) {
        reg.SetString(key, "Service", spec.service);
        std::string service = std::string(kServices) + "\\" + spec.service;
        reg.CreateKey(service);
        reg.SetString(service, "DisplayName", spec.displayName);
    }
    return key;
}

// Builds the list from the registry on each call, so changes made there directly are seen at once.
std::vector<NetComponent> NetworkConfiguration::Components() const {
    Registry &reg = machine_.Get<Registry>();
    std::vector<NetComponent> out;
    if (!reg.KeyExists(kRoot)) return out;
    for (const auto &className : reg.SubKeyNames(kRoot)) {
        GUID classGuid;
        // Both levels filter: a class key whose name is not a GUID is skipped whole, and an
        // instance without "ComponentId" is not a component. A missing display name or service
        // just stays empty.
        if (!ParseGuid(className, &classGuid)) continue;
        std::string classKey = std::string(kRoot) + "\\" + className;
        for (const auto &instance : reg.SubKeyNames(classKey)) {
            NetComponent c;
            c.classGuid = classGuid;
            c.key = classKey + "\\" + instance;
            auto id = reg.GetString(c.key, "ComponentId");
            if (!id) continue;
            c.id = Registry::Narrow(*id);
            if (auto name = reg.GetString(c.key, "DisplayName")) c.displayName = Registry::Narrow(*name);
            if (auto service = reg.GetString(c.key, "Service")) c.service = Registry::Narrow(*service);
            out.push_back(c);
        }
    }
    return out;
}

// Returns the first match in registry order, with both ids lowered before the comparison; a null
// classGuid accepts every class.
std::optional<NetComponent> NetworkConfiguration::Find(const std::u16string &id, const GUID *classGuid) const {
    const std::string wanted = Lower(Registry::Narrow(id));
    for (const auto &c : Components())
        if (Lower(c.id) == wanted && (!classGuid || IsEqualGUID(c.classGuid, *classGuid))) return c;
    return std::nullopt;
}

// A removal that waits for Apply still counts as installed here, since Find does not see pending
// lists.
bool NetworkConfiguration::Installed(const std::string &id) const { return Find(Registry::Widen(id), nullptr).has_value(); }

// Uses the key and service name saved in the component and reads nothing back from the registry.
void NetworkConfiguration::Remove(const NetComponent &component) {
    Registry &reg = machine_.Get<Registry>();
    reg.DeleteKey(component.key);
    // Without the test, a component with no service would give a path that names no service at
    // all.
    if (!component.service.empty()) reg.DeleteKey(std::string(kServices) + "\\" + component.service);
}

// Replaces any present holder. If a configuration object had the lock, its HoldsLock turns false
// and its Apply then fails with NETCFG_E_NO_WRITE_LOCK.
void NetworkConfiguration::HoldLock(const std::string &holder, int refusals) {
    lock = {Lock::OtherProgram, nullptr, holder, refusals};
}

void NetworkConfiguration::LetGo() {
    // A lock held by the program itself is left alone.
    if (lock.who == Lock::OtherProgram) lock = {};
}

std::string NetworkConfiguration::LockHolder() const { return lock.who == Lock::Free ? std::string() : lock.client; }

// Takes results first in, first out; an empty queue means S_OK, so unscripted calls succeed.
HRESULT NetworkConfiguration::Next(std::deque<HRESULT> &results) {
    if (results.empty()) return S_OK;
    HRESULT hr = results.front();
    results.pop_front();
    return hr;
}

void NetworkConfiguration::OnFinish() {
    size_t unused = initializeResults_.size() + deinstallResults_.size() + applyResults_.size();
    if (unused) machine_.Report("win32.unused_script", std::to_string(unused) + " network configuration result(s) unused");
    // The last Release of a configuration frees its lock, so a lock still held by the program
    // means that its object is still referenced.
    if (lock.who == Lock::Program) machine_.Report("netcfg.lock_held", "the program ended holding the write lock");
}

}  // namespace sim
