// Instance numbers, names and the device object. The number a device gets is
// kept per PDO in the driver key ("SavedInstanceNumber") once two devices of
// the driver coexist, so a device that returns gets its old name back.
#include "framework/device/device_naming.h"

#include "framework/services/counted_string.h"
#include "framework/services/registry_settings.h"

namespace {

const WCHAR kSavedInstanceNumber[] = KM_WTEXT("SavedInstanceNumber");
const WCHAR kPublishedDeviceName[] = KM_WTEXT("PublishedDeviceName");
const WCHAR kUseInstanceNumberForSymLink[] = KM_WTEXT("UseInstanceNumberForSymLink");
const WCHAR kDevicePrefix[] = KM_WTEXT("\\Device\\");
const WCHAR kDosDevicesPrefix[] = KM_WTEXT("\\DosDevices\\");

constexpr ULONG kMapBits = 1024;

ULONG Length(const WCHAR *text) {
    ULONG n = 0;
    while (text[n] != UNICODE_NULL) ++n;
    return n;
}

// The saved number of a PDO, when it holds a usable one: a negative value
// counts as 0; a value too large to name a device is ignored, as if none
// had been saved.
BOOLEAN ReadSavedNumber(PDEVICE_OBJECT pdo, ULONG *number) {
    ULONG value = 0;
    if (pdo == NULL || !NT_SUCCESS(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, kSavedInstanceNumber, &value)))
        return FALSE;
    if ((LONG)value < 0) value = 0;
    if (value >= VORNUSB_INSTANCE_LIMIT) return FALSE;
    *number = value;
    return TRUE;
}

void SaveNumber(PDEVICE_OBJECT pdo, ULONG number) {
    if (pdo != NULL) VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, kSavedInstanceNumber, &number);
}

BOOLEAN Taken(const UCHAR *map, ULONG number) { return (map[number / 8] >> (number % 8)) & 1; }

NTSTATUS ChooseInstanceNumber(PDEVICE_OBJECT pdo, VORNUSB_DRIVER_CONTEXT *context, ULONG *chosen) {
    ULONG wanted = 0;
    const BOOLEAN saved = ReadSavedNumber(pdo, &wanted);
    if (!saved) wanted = 0;

    UCHAR map[kMapBits / 8];
    RtlZeroMemory(map, sizeof map);
    ULONG live = 0, top = 0;
    for (PLIST_ENTRY e = context->Devices.Flink; e != &context->Devices; e = e->Flink) {
        const VORNUSB_DEVICE_EXTENSION *other = CONTAINING_RECORD(e, VORNUSB_DEVICE_EXTENSION, DriverListEntry);
        const ULONG n = other->InstanceNumber;
        if (n >= kMapBits) return STATUS_UNSUCCESSFUL;
        map[n / 8] |= (UCHAR)(1u << (n % 8));
        if (!other->Gone) ++live;
        if (n + 1 > top) top = n + 1;
    }

    ULONG number = wanted;
    if (wanted < top && Taken(map, wanted)) {
        number = (top + 7) & ~7u;
        for (ULONG i = 0; i * 8 < top; ++i) {
            if (map[i] == 0xFF) continue;
            ULONG bit = 0;
            while ((map[i] >> bit) & 1) ++bit;
            number = i * 8 + bit;
            break;
        }
    }
    if (number >= VORNUSB_INSTANCE_LIMIT) return STATUS_UNSUCCESSFUL;

    // A device alone saves nothing; once two coexist, every live one keeps
    // its number.
    if (!saved && live > 0) {
        SaveNumber(pdo, number);
        for (PLIST_ENTRY e = context->Devices.Flink; e != &context->Devices; e = e->Flink) {
            const VORNUSB_DEVICE_EXTENSION *other = CONTAINING_RECORD(e, VORNUSB_DEVICE_EXTENSION, DriverListEntry);
            ULONG existing;
            if (!other->Gone && !ReadSavedNumber(other->PhysicalDeviceObject, &existing))
                SaveNumber(other->PhysicalDeviceObject, other->InstanceNumber);
        }
    }
    *chosen = number;
    return STATUS_SUCCESS;
}

BOOLEAN PlainNameChar(WCHAR c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A published name becomes one path element under \Device and \DosDevices,
// so it may hold nothing that reaches another object: letters, digits, '_'
// and '-', then the number signs of a template. The empty name is taken too.
BOOLEAN IsPlainName(const WCHAR *name) {
    ULONG n = Length(name);
    if (n == 0) return TRUE;
    if (n > VORNUSB_PUBLISHED_NAME_MAX_CHARS) return FALSE;
    ULONG i = 0;
    while (i < n && PlainNameChar(name[i])) ++i;
    if (i == 0) return FALSE;
    while (i < n && name[i] == '#') ++i;
    return i == n;
}

BOOLEAN EndsWith(const WCHAR *name, ULONG length, ULONG signs) {
    if (length < signs) return FALSE;
    for (ULONG i = length - signs; i < length; ++i)
        if (name[i] != '#') return FALSE;
    return TRUE;
}

// What completes a name to take the number: "###" stays, one "#" gets two
// more, anything else gets three placeholders that the number overwrites.
const WCHAR *SuffixFor(const WCHAR *name) {
    const ULONG n = Length(name);
    if (n == 0) return KM_WTEXT("xxx");
    if (n > 3 && EndsWith(name, n, 3)) return KM_WTEXT("");
    if (n > 2 && EndsWith(name, n, 1) && !EndsWith(name, n, 2)) return KM_WTEXT("##");
    return KM_WTEXT("xxx");
}

NTSTATUS CopyTemplate(UNICODE_STRING *out, const WCHAR *pattern) {
    if (pattern != NULL) {
        const ULONG n = Length(pattern);
        if (EndsWith(pattern, n, 1) && !EndsWith(pattern, n, 2))
            return VORNUSB_ConcatStrings(out, pattern, KM_WTEXT("##"), KM_WTEXT(""));
    }
    return VORNUSB_DuplicateString(out, pattern);
}

NTSTATUS BuildNames(PDEVICE_OBJECT pdo, const VORNUSB_DRIVER_DESCRIPTOR *descriptor, UNICODE_STRING *link,
                    UNICODE_STRING *name) {
    WCHAR *published = NULL;
    NTSTATUS status;
    if (NT_SUCCESS(VORNUSB_ReadRegistryString(pdo, PLUGPLAY_REGKEY_DRIVER, kPublishedDeviceName, &published))) {
        BOOLEAN plain = IsPlainName(published);
        if (plain) {
            const WCHAR *suffix = SuffixFor(published);
            status = VORNUSB_ConcatStrings(link, kDosDevicesPrefix, published, suffix);
            if (NT_SUCCESS(status)) status = VORNUSB_ConcatStrings(name, kDevicePrefix, published, suffix);
        }
        ExFreePool(published);
        if (plain) {
            if (!NT_SUCCESS(status)) VORNUSB_FreeString(link);
            return status;
        }
        // Anything else is ignored: the templates name the device.
    }
    status = CopyTemplate(link, descriptor->SymbolicLinkTemplate);
    if (!NT_SUCCESS(status)) return status;
    status = CopyTemplate(name, descriptor->DeviceNameTemplate);
    if (!NT_SUCCESS(status)) VORNUSB_FreeString(link);
    return status;
}

void Number(UNICODE_STRING *string, ULONG number) {
    string->Length = (USHORT)(VORNUSB_InsertInstanceNumber(string->Buffer, number) * sizeof(WCHAR));
}

}  // namespace

ULONG VORNUSB_InsertInstanceNumber(WCHAR *name, ULONG number) {
    if (name == NULL) return 0;
    const ULONG length = Length(name);
    ULONG value = number, digits;
    if (number >= 1000) {
        value = number % 1000;
        digits = 3;
    } else {
        digits = number < 10 ? 1 : number < 100 ? 2 : 3;
    }
    WCHAR text[3];
    for (ULONG i = 0, v = value; i < 3; ++i, v /= 10) text[2 - i] = (WCHAR)('0' + v % 10);
    if (length >= 3 && EndsWith(name, length, 3)) {
        const ULONG at = length - 3;
        for (ULONG i = 0; i < digits; ++i) name[at + i] = text[3 - digits + i];
        name[at + digits] = UNICODE_NULL;
        return at + digits;
    }
    const ULONG k = length < 3 ? length : 3;
    for (ULONG i = 0; i < k; ++i) name[length - k + i] = text[3 - k + i];
    return length;
}

NTSTATUS VORNUSB_CreateDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PDEVICE_OBJECT *fdo,
                              VORNUSB_DRIVER_CONTEXT *context, const VORNUSB_DRIVER_DESCRIPTOR *descriptor) {
    if (fdo == NULL) return STATUS_INVALID_PARAMETER;
    *fdo = NULL;
    if (driver == NULL || context == NULL || descriptor == NULL) return STATUS_INVALID_PARAMETER;

    ULONG instance = 0;
    NTSTATUS status = ChooseInstanceNumber(pdo, context, &instance);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING link, name;
    status = BuildNames(pdo, descriptor, &link, &name);
    if (!NT_SUCCESS(status)) return status;
    ULONG useInstance = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, kUseInstanceNumberForSymLink, &useInstance)))
        useInstance = 0;
    Number(&link, useInstance != 0 ? instance : instance + 1);
    Number(&name, instance);

    // Secure open: the device's security also guards every path below its
    // name, so "\Device\x\anything" is no way around it.
    PDEVICE_OBJECT device = NULL;
    status = IoCreateDevice(driver, sizeof(VORNUSB_DEVICE_EXTENSION), &name, descriptor->DeviceType,
                            FILE_DEVICE_SECURE_OPEN, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        VORNUSB_FreeString(&link);
        VORNUSB_FreeString(&name);
        return status;
    }
    *fdo = device;

    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    extension->NotStarted = TRUE;
    extension->ConfigurationHandle = NULL;
    extension->DriverObject = driver;
    extension->DriverContext = context;
    InterlockedIncrement(&context->DeviceCount);
    extension->DeviceObject = device;
    extension->Descriptor = descriptor;
    extension->UrbTimeout = 0;
    extension->InstanceNumber = instance;
    InsertTailList(&context->Devices, &extension->DriverListEntry);
    RtlCopyMemory(extension->DeviceDispatch, context->SavedMajorFunctions, sizeof extension->DeviceDispatch);
    extension->DeviceName = name;
    extension->SymbolicLinkName = link;

    if (descriptor->CreateSymbolicLink != NULL) return descriptor->CreateSymbolicLink(device);
    // A protected link: only the system may redefine it.
    status = IoCreateSymbolicLink(&extension->SymbolicLinkName, &extension->DeviceName);
    // Without a link of ours the name must not be taken for one later: a
    // name that failed may well be somebody else's link.
    if (!NT_SUCCESS(status)) VORNUSB_FreeString(&extension->SymbolicLinkName);
    return status;
}
