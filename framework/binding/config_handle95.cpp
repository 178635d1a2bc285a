// On system version code 1 the stack's configuration record keeps its own
// copy of the first interface descriptor; when that interface has no
// endpoints the copy is refreshed from the descriptor the driver gave.
#include "framework/binding/interface_binding.h"

namespace {
BOOLEAN IsMarker(const UCHAR *at, char a, char b, char c, char d) {
    return at[0] == (UCHAR)a && at[1] == (UCHAR)b && at[2] == (UCHAR)c && at[3] == (UCHAR)d && at[4] == 0 &&
           at[5] == 0 && at[6] == 0 && at[7] == 0;
}
}  // namespace

void VORNUSB_PatchConfigHandle95(PDEVICE_OBJECT device, USBD_CONFIGURATION_HANDLE handle,
                                 PUSB_CONFIGURATION_DESCRIPTOR descriptor) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || descriptor == NULL) return;
    // Dead on every other system: the handle is opaque there.
    if (VORNUSB_SystemVersionOf(extension) != 1 || handle == NULL) return;
    PUSB_INTERFACE_DESCRIPTOR first = VORNUSB_FindInterfaceDescriptor(descriptor, descriptor, -1, -1);
    if (first == NULL || first->bLength < 9 || first->bNumEndpoints != 0 || descriptor->bNumInterfaces <= 1) return;
    const UCHAR *record = (const UCHAR *)handle;
    if (!IsMarker(record, 'C', 'O', 'N', 'F')) return;
    UCHAR *second = *(UCHAR *const *)(record + 16);
    if (second == NULL || !IsMarker(second, 'X', 'F', 'A', 'C') || second[12] == 0) return;
    RtlCopyMemory(second + 8, first, 9);
}
