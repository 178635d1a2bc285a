// Walking a configuration descriptor block. Only descriptors that lie
// wholly inside the block's wTotalLength are ever returned, so a caller may
// read any byte up to the bLength of what it gets.
#include "framework/usb/config_tree.h"

namespace {

// Steps through a configuration block by byte offset, each descriptor's bLength leading to the
// next. The interface and class searches loop over the basic step, feeding each result back in as
// the new start, so a search begins after its start and a caller continues by passing in the last
// match. No state is kept between calls. The block must really be as large as its wTotalLength
// says.
constexpr ULONG kConfigHeaderSize = 9;
constexpr ULONG kInterfaceSize = 9;

const UCHAR *Bytes(const void *p) { return (const UCHAR *)p; }

}  // namespace

PUSB_COMMON_DESCRIPTOR VORNUSB_NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID current, LONG type) {
    if (configuration == NULL) return NULL;
    const UCHAR *base = Bytes(configuration);
    if (base[0] < kConfigHeaderSize || base[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return NULL;
    const ULONG total = (ULONG)(base[2] | (base[3] << 8));
    const ULONG_PTR start = (ULONG_PTR)(current != NULL ? current : configuration);
    if (start < (ULONG_PTR)base || start >= (ULONG_PTR)base + total) return NULL;
    ULONG at = (ULONG)(start - (ULONG_PTR)base);
    // Both bLength and the type byte must lie inside the block; a bLength below 2 cannot even
    // cover those two.
    if (at + 2 > total || base[at] < 2) return NULL;
    at += base[at];
    while (at + 2 <= total) {
        const ULONG length = base[at];
        // A zero length would loop here forever. With total 32 and lengths 9, 9, 7 and 7, the
        // offsets run 9, 18, 25, and the walk ends at 32.
        if (length < 2 || at + length > total) return NULL;
        if (type == -1 || base[at + 1] == (ULONG)type) return (PUSB_COMMON_DESCRIPTOR)(base + at);
        at += length;
    }
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR VORNUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                          LONG bInterfaceNumber, LONG bAlternateSetting) {
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(configuration, start, USB_INTERFACE_DESCRIPTOR_TYPE);
         d != NULL; d = VORNUSB_NextDescriptor(configuration, d, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // A short interface descriptor ends the search instead of being skipped, since callers
        // read all nine bytes.
        if (d->bLength < kInterfaceSize) return NULL;
        const UCHAR *bytes = Bytes(d);
        if ((bInterfaceNumber == -1 || bytes[2] == (ULONG)bInterfaceNumber) &&
            (bAlternateSetting == -1 || bytes[3] == (ULONG)bAlternateSetting))
            return (PUSB_INTERFACE_DESCRIPTOR)d;
    }
    return NULL;
}

PUSB_COMMON_DESCRIPTOR VORNUSB_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start, LONG type,
                                                   LONG subtype) {
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(configuration, start, -1); d != NULL;
         d = VORNUSB_NextDescriptor(configuration, d, -1)) {
        // The next interface bounds the search, so descriptors of a later interface or alternate
        // setting are not matched.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) return NULL;
        if (type != -1 && d->bDescriptorType != (ULONG)type) continue;
        if (subtype == -1 || (d->bLength >= 3 && Bytes(d)[2] == (ULONG)subtype)) return d;
    }
    return NULL;
}
