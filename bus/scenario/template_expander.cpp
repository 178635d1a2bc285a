// The template expander and the built-in templates.
#include "bus/scenario/id_templates.h"

// The closing $, ends the entry with a NUL, so this expands to a single entry. $IFC needs no
// braces, as the next $ ends its name.
const WCHAR VORNBUS_PlainDeviceIdTemplate[] = KM_WTEXT("USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,");
// Entries run from the most specific to the least, the order in which Plug and Play ranks hardware
// identifiers. The final $,$, closes the last entry and then the list, with an empty one.
const WCHAR VORNBUS_PlainHardwareIdTemplate[] = KM_WTEXT(
    "USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,"
    "USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,$,");
const WCHAR VORNBUS_PlainCompatibleIdTemplate[] = KM_WTEXT(
    "USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,USB\\Class_$CLASS$,$,");
// LINK and MODE are the last two of the ten keywords, so a table with only the eight plain ones
// active makes this template fail.
const WCHAR VORNBUS_McpcDeviceIdTemplate[] = KM_WTEXT("USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE$,");
const WCHAR VORNBUS_McpcHardwareIdTemplate[] = KM_WTEXT(
    "USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE&Os_$OS$,"
    "USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE&Os_$OS$,$,");
const WCHAR VORNBUS_McpcCompatibleIdTemplate[] = KM_WTEXT(
    "USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE$,"
    "USB\\Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE$,$,");

namespace {

// Characters such as & and _ end a name; the form ${VID} is for a keyword followed directly by a
// letter or digit.
BOOLEAN IsKeywordChar(WCHAR c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether the sink took all `count` characters (null text: NULs).
BOOLEAN Put(VORNUSB_STRING_SINK *sink, const WCHAR *text, ULONG count) {
    if (count == 0) return TRUE;
    return VORNUSB_AppendToStringSink(sink, text, count) == (LONG)count;
}

const VORNBUS_ID_KEYWORD *FindKeyword(const VORNBUS_KEYWORD_TABLE *keywords, const WCHAR *name, ULONG chars) {
    if (keywords == NULL || keywords->Entries == NULL) return NULL;
    for (ULONG k = 0; k < keywords->ActiveCount && k < VORNBUS_KEYWORD_COUNT; ++k) {
        const UNICODE_STRING *n = &keywords->Entries[k].Name;
        // Comparing lengths first keeps a shorter name such as SUB from matching the start of
        // SUBCLASS.
        if (n->Length != chars * sizeof(WCHAR)) continue;
        if (RtlCompareMemory(n->Buffer, name, n->Length) == n->Length) return &keywords->Entries[k];
    }
    return NULL;
}

// The walk; FALSE at the first fault of the template or the sink.
BOOLEAN Walk(const VORNBUS_KEYWORD_TABLE *keywords, const WCHAR *t, VORNUSB_STRING_SINK *sink) {
    for (;;) {
        // Traced on &Mi_$IFC$, the first round copies &Mi_ and the value of IFC, the second finds
        // an empty run and puts a NUL, and the third returns at the end of the text.
        const WCHAR *run = t;
        while (*t != 0 && *t != '$') ++t;
        if (!Put(sink, run, (ULONG)(t - run))) return FALSE;
        if (*t == 0) return TRUE;
        ++t;  // past '$'
        if (*t == '$') {
            // A doubled $ stands for one literal $, taken from the template itself.
            if (!Put(sink, t, 1)) return FALSE;
            ++t;
            continue;
        }
        if (*t == ',') {
            if (!Put(sink, NULL, 1)) return FALSE;
            ++t;
            continue;
        }
        const BOOLEAN braced = *t == '{';
        if (braced) ++t;
        const WCHAR *name = t;
        while (IsKeywordChar(*t)) ++t;
        const ULONG chars = (ULONG)(t - name);
        // A lone $ at the end of the text, or before a character such as &, is a fault and not
        // literal text.
        if (chars == 0) return FALSE;
        if (braced) {
            if (*t != '}') return FALSE;
            ++t;
        }
        const VORNBUS_ID_KEYWORD *keyword = FindKeyword(keywords, name, chars);
        if (keyword == NULL) return FALSE;
        if (!Put(sink, keyword->Value.Buffer, keyword->Value.Length / sizeof(WCHAR))) return FALSE;
    }
}

}  // namespace

NTSTATUS VORNBUS_ExpandTemplate(UNICODE_STRING *target, const VORNBUS_KEYWORD_TABLE *keywords,
                                const WCHAR *templateText, VORNUSB_STRING_SINK *sink) {
    if (templateText == NULL || target == NULL || sink == NULL) return STATUS_INVALID_PARAMETER;
    // What was appended before a fault stays in the target; nothing is rolled back.
    NTSTATUS status = Walk(keywords, templateText, sink) ? sink->Status : STATUS_UNSUCCESSFUL;
    // With Length and MaximumLength both 20, Length drops to 18, the NUL goes to index 9 and the
    // call fails, although the text itself had fitted.
    if (NT_SUCCESS(status) && (target->Buffer == NULL || target->Length >= target->MaximumLength)) {
        // No room for the terminator: the last character gives way to it.
        if (target->Length >= sizeof(WCHAR)) target->Length -= sizeof(WCHAR);
        status = NT_SUCCESS(sink->Status) ? STATUS_UNSUCCESSFUL : sink->Status;
    }
    if (target->Buffer != NULL && target->Length < target->MaximumLength)
        target->Buffer[target->Length / sizeof(WCHAR)] = 0;
    return status;
}
