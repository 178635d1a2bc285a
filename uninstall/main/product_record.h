// The product record: everything the uninstaller knows about the product,
// one constant record per build. Texts are narrow strings in the ANSI code
// page; a list is a null-terminated array of texts; a missing text or list
// is a null pointer.
#pragma once

#include "uninstall/main/resource_ids.h"
#include "um/um.h"

typedef const CHAR *const *ProductTextList;

struct ProductRecord {
    LPCSTR ProductName;
    ProductTextList DriverFiles;
    ProductTextList IdSubstrings;
    ProductTextList VidPids;
    // '-' first: Windows 95 family only; '+' first: NT family only.
    ProductTextList ExtraKeys;
    LPCSTR RunOnceValueName;
    LPCSTR ProductGuid;
    LPCSTR FilePrefix;
    WORD DialogId;
    WORD TextControlId;
    WORD StartButtonId;
    WORD CancelButtonId;
    LPCSTR DialogCaption;
    LPCSTR DialogText;
    LPCSTR StartButtonText;
    LPCSTR CancelButtonText;
    LPCSTR CancelledCaption;
    LPCSTR CancelledText;
    LPCSTR SuccessCaption;
    LPCSTR SuccessText;
    LPCSTR ConfirmCaption;
    LPCSTR ConfirmText;
    LPCSTR ExtraSwitches;
    ProductTextList SecondDriverFiles;
    LPCSTR FailureCaption;
    LPCSTR FailureText;
    LPCSTR Result12Text;
    LPCSTR Result13Text;
    LPCSTR Result14Text;
    LPCSTR ProgressText;
    ProductTextList ExtraFiles;
    LPCSTR Result10Text;
    LPCSTR VendorKeyName;
    const WCHAR *const *NetComponents;
    const WCHAR *const *NetComponents2;
    LPCSTR LockCaption;
    LPCSTR LockText;
};

// This build's record; the program entry writes the four ids into it.
extern ProductRecord TX47ProductRecord;
