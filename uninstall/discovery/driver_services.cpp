// Service keys of the product's driver files (NT family): a service whose
// ImagePath ends in one of the record's driver file names.
#include "uninstall/discovery/discovery_internal.h"

#define SERVICES_KEY "System\\CurrentControlSet\\Services"

BOOL FindDriverServices(UninstallContext *context) {
    UninstallListNode *services = nullptr;
    ReadSubkeyNamesAt(SERVICES_KEY, &services);
    BOOL any = FALSE;
    CHAR path[UNINSTALL_TEXT_MAX], image[UNINSTALL_PATH_MAX];
    for (UninstallListNode *s = services; s; s = s->Next) {
        if (!JoinPath(path, sizeof path, SERVICES_KEY, s->Text) || !ReadStringAt(path, "ImagePath", image, sizeof image))
            continue;
        LPCSTR slash = LastBackslash(image);
        if (!slash) continue;
        for (ProductTextList f = context->Record->DriverFiles; f && *f; ++f) {
            if (EqualNoCase(slash + 1, *f)) {
                AddListText(&context->KeyList, path);
                any = TRUE;
                break;
            }
        }
    }
    FreeList(&services);
    return any;
}
