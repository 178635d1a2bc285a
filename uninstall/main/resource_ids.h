// Ids of dialog 102 and its controls, shared by the code and the resource
// script (which reads only #define lines).
#pragma once

#define IDD_UNINSTALL 102
#define IDC_UNINSTALL_TEXT 1002
#define IDC_UNINSTALL_START 1003
#define IDC_UNINSTALL_CANCEL 1004
