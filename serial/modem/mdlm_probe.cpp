// The byte-padding probe of the communication interface's descriptors: the
// MDLM functional descriptor carrying the padding identifier, its detail
// descriptor's capability bits, and the receive-trailer mode they imply.
#include "serial/modem/modem_hooks.h"
#include "serial/modem/modem_protocol.h"

namespace {

// MDLM: bFunctionLength, type, subtype, bcdVersion, then bGUID.
constexpr ULONG kMdlmGuidOffset = 5;
constexpr ULONG kMdlmMinLength = kMdlmGuidOffset + 16;
// MDLM detail: bFunctionLength, type, subtype, bGuidDescriptorType, data.
constexpr ULONG kDetailTypeOffset = 3;
constexpr ULONG kDetailCapsOffset = 4;
constexpr ULONG kDetailFeaturesOffset = 5;
constexpr UCHAR kCapsPadding = 0x01;      // byte 4 bit 0
constexpr UCHAR kFeaturePadding = 0x01;   // byte 5 bit 0
constexpr UCHAR kFeatureTrailer = 0x10;   // byte 5 bit 4

const WCHAR kBytePaddingFeatureValue[] = KM_WTEXT("EnableBytePaddingFeature");

const UCHAR *Bytes(PUSB_COMMON_DESCRIPTOR d) { return (const UCHAR *)d; }

// The first detail descriptor of the padding MDLM, or NULL. The walk ends at
// the next interface descriptor or another MDLM descriptor.
const UCHAR *FindDetail(PUSB_CONFIGURATION_DESCRIPTOR copy, PUSB_COMMON_DESCRIPTOR mdlm) {
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(copy, mdlm, -1); d != NULL;
         d = VORNUSB_NextDescriptor(copy, d, -1)) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) return NULL;
        if (d->bDescriptorType != USB_CDC_CS_INTERFACE || d->bLength < 3) continue;
        const UCHAR subtype = Bytes(d)[2];
        if (subtype == USB_CDC_FD_MDLM) return NULL;
        // bGuidDescriptorType must be readable before it can pick the detail.
        if (subtype == USB_CDC_FD_MDLM_DETAIL && d->bLength > kDetailTypeOffset && Bytes(d)[kDetailTypeOffset] == 0)
            return Bytes(d);
    }
    return NULL;
}

}  // namespace

NTSTATUS VORNMODEM_ProbeBytePaddingMdlm(VORNMODEM_SERIAL_STATE *state, VORNUSB_ALTERNATE_NODE *alternate) {
    if (state == NULL || alternate == NULL || alternate->InterfaceDescriptor == NULL ||
        alternate->Interface == NULL || alternate->Interface->Configuration == NULL)
        return STATUS_UNSUCCESSFUL;
    PUSB_CONFIGURATION_DESCRIPTOR copy = alternate->Interface->Configuration->Descriptor;
    PUSB_COMMON_DESCRIPTOR mdlm =
        VORNUSB_FindClassDescriptor(copy, alternate->InterfaceDescriptor, USB_CDC_CS_INTERFACE, USB_CDC_FD_MDLM);
    if (mdlm == NULL || mdlm->bLength < kMdlmMinLength ||
        RtlCompareMemory(Bytes(mdlm) + kMdlmGuidOffset, VORNMODEM_BytePaddingMdlmId, 16) != 16)
        return STATUS_UNSUCCESSFUL;
    const UCHAR *detail = FindDetail(copy, mdlm);
    if (detail == NULL || detail[0] < VORNCDC_DETAIL_DESCRIPTOR_MIN) return STATUS_UNSUCCESSFUL;

    const UCHAR caps = detail[kDetailCapsOffset];
    const UCHAR features = detail[kDetailFeaturesOffset];
    if ((caps & kCapsPadding) && (features & kFeatureTrailer)) {
        state->RxTrailerState = 1;
    } else {
        // The registry can ask for the trailer on a device that does not say.
        ULONG value = 0;
        if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(state->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                   kBytePaddingFeatureValue, &value)))
            state->RxTrailerState = 0;
        else if (value != 0)
            state->RxTrailerState = 1;
    }
    return (caps & kCapsPadding) && (features & kFeaturePadding) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
