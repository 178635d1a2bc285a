// The wide formatter: directive parsing, layout and the counted-string sink.
// Nothing here allocates except the string sink when it grows; digits, widened
// text and fills go through small stack buffers.
#include "framework/services/wide_format.h"

namespace {

constexpr ULONG kStringPoolTag = 0x7A675851;  // 'Q','X','g','z' in memory order: the framework's general tag
// A growing string takes what it needs plus this much, so appends in a row
// rarely reallocate.
constexpr ULONG kGrowSlack = 256;
constexpr ULONG kFillBlock = 16;
constexpr ULONG kWidenBlock = 64;
// "%:" recursion is bounded so a list that names itself cannot exhaust the
// kernel stack.
constexpr ULONG kMaxNesting = 4;
constexpr ULONG kDigitRoom = 16;  // 32-bit octal needs 11

const WCHAR kNullText[] = KM_WTEXT("{NULL}");
constexpr ULONG kNullTextLength = 6;
const WCHAR kNoFloats[] = KM_WTEXT("no floats yet");
const WCHAR kNoFloatsUpper[] = KM_WTEXT("NO FLOATS YET");
constexpr ULONG kNoFloatsLength = 13;
const WCHAR kDigitChars[] = KM_WTEXT("0123456789abcdef");
const WCHAR kMinus[] = KM_WTEXT("-");
const WCHAR kPlus[] = KM_WTEXT("+");
const WCHAR kSpace[] = KM_WTEXT(" ");
const WCHAR kOctalPrefix[] = KM_WTEXT("0");
const WCHAR kHexPrefix[] = KM_WTEXT("0x");
const WCHAR kHexPrefixUpper[] = KM_WTEXT("0X");

enum TextKind : UCHAR {
    kWideText,    // WCHARs, sent in one sink call
    kNarrowText,  // CHARs, widened with sign extension in blocks
    kByteText,    // WCHARs read as byte pairs (any alignment), one per sink call
};

struct ArgCursor {
    const VORNUSB_FORMAT_ARGS *List;
    ULONG Next;
};

struct Directive {
    BOOLEAN Left;
    BOOLEAN Zero;
    BOOLEAN Plus;
    BOOLEAN Space;
    BOOLEAN Alternate;
    BOOLEAN Wide;
    LONG Width;      // 0 when none
    LONG Precision;  // -1 when none
    WCHAR Conversion;
};

// What a directive produces before the layout places it.
struct Output {
    const WCHAR *Prefix;
    ULONG PrefixLength;
    LONG Zeros;
    TextKind Kind;
    const void *Text;
    ULONG TextLength;
};

LONG FormatLevel(VORNUSB_FORMAT_SINK *sink, void *context, const WCHAR *format, const VORNUSB_FORMAT_ARGS *list,
                 ULONG depth);

BOOLEAN TakeSlot(ArgCursor *args, ULONG64 *slot) {
    if (args->List == NULL || args->List->Slots == NULL || args->Next >= args->List->Count) return FALSE;
    *slot = args->List->Slots[args->Next++].Slot;
    return TRUE;
}

// A slot read as a 32-bit count: negative counts as 0.
BOOLEAN TakeCount(ArgCursor *args, LONG *count) {
    ULONG64 slot;
    if (!TakeSlot(args, &slot)) return FALSE;
    LONG value = (LONG)(ULONG)slot;
    *count = value < 0 ? 0 : value;
    return TRUE;
}

BOOLEAN AddCount(LONG *total, LONG count) {
    if (count > MAXLONG - *total) return FALSE;
    *total += count;
    return TRUE;
}

BOOLEAN IsDigit(WCHAR ch) { return ch >= '0' && ch <= '9'; }

LONG ParseNumber(const WCHAR **cursor) {
    const WCHAR *p = *cursor;
    LONG value = 0;
    for (; IsDigit(*p); ++p) {
        LONG digit = (LONG)(*p - '0');
        value = value > (MAXLONG - digit) / 10 ? MAXLONG : value * 10 + digit;
    }
    *cursor = p;
    return value;
}

// Reads flags, width, precision, size and conversion after the "%". FALSE when
// the format ends inside the directive or a "*" finds no argument.
BOOLEAN ParseDirective(const WCHAR **cursor, ArgCursor *args, Directive *d) {
    const WCHAR *p = *cursor;
    RtlZeroMemory(d, sizeof(*d));
    d->Precision = -1;
    for (;; ++p) {
        if (*p == '-')
            d->Left = TRUE;
        else if (*p == '0')
            d->Zero = TRUE;
        else if (*p == '+')
            d->Plus = TRUE;
        else if (*p == ' ')
            d->Space = TRUE;
        else if (*p == '#')
            d->Alternate = TRUE;
        else
            break;
    }
    if (*p == '*') {
        if (!TakeCount(args, &d->Width)) return FALSE;
        ++p;
    } else {
        d->Width = ParseNumber(&p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            if (!TakeCount(args, &d->Precision)) return FALSE;
            ++p;
        } else {
            d->Precision = ParseNumber(&p);
        }
    }
    if (*p == 'l') {
        d->Wide = TRUE;
        ++p;
    }
    if (*p == 0) return FALSE;
    d->Conversion = *p++;
    *cursor = p;
    return TRUE;
}

ULONG Bounded(LONG precision, ULONG length) {
    return precision >= 0 && (ULONG)precision < length ? (ULONG)precision : length;
}

ULONG WideLength(const WCHAR *text, LONG precision) {
    ULONG n = 0;
    while ((precision < 0 || n < (ULONG)precision) && text[n] != 0) ++n;
    return n;
}

ULONG NarrowLength(const CHAR *text, LONG precision) {
    ULONG n = 0;
    while ((precision < 0 || n < (ULONG)precision) && text[n] != 0) ++n;
    return n;
}

// A wide string of unknown alignment: characters are byte pairs, low byte
// first, ending at a pair of zero bytes.
ULONG ByteWideLength(const UCHAR *bytes, LONG precision) {
    ULONG n = 0;
    while ((precision < 0 || n < (ULONG)precision) && (bytes[2 * n] != 0 || bytes[2 * n + 1] != 0)) ++n;
    return n;
}

void SetPrefix(Output *o, const WCHAR *prefix) {
    o->Prefix = prefix;
    o->PrefixLength = 0;
    while (prefix[o->PrefixLength] != 0) ++o->PrefixLength;
}

void Upcase(WCHAR *text, ULONG length) {
    for (ULONG i = 0; i < length; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = (WCHAR)(text[i] - 'a' + 'A');
}

// Offers text to the sink: what it took, or -1 for a failed sink (also one
// that claims more than it was offered).
LONG Offer(VORNUSB_FORMAT_SINK *sink, void *context, const WCHAR *text, ULONG count) {
    LONG took = sink(context, text, count);
    if (took < 0 || (ULONG)took > count) return -1;
    return took;
}

// Sends the directive's text. Narrow and byte-read text that is not taken in
// full ends the directive (*ended); wide text is one call whatever it takes.
LONG EmitText(VORNUSB_FORMAT_SINK *sink, void *context, const Output *o, BOOLEAN *ended) {
    if (o->TextLength == 0) return 0;
    if (o->Kind == kWideText) return Offer(sink, context, (const WCHAR *)o->Text, o->TextLength);

    LONG total = 0;
    if (o->Kind == kNarrowText) {
        const CHAR *text = (const CHAR *)o->Text;
        WCHAR block[kWidenBlock];
        for (ULONG done = 0; done < o->TextLength;) {
            ULONG n = o->TextLength - done < kWidenBlock ? o->TextLength - done : kWidenBlock;
            for (ULONG i = 0; i < n; ++i) block[i] = (WCHAR)(SHORT)(signed char)text[done + i];
            LONG took = Offer(sink, context, block, n);
            if (took < 0 || !AddCount(&total, took)) return -1;
            if ((ULONG)took < n) {
                *ended = TRUE;
                break;
            }
            done += n;
        }
        return total;
    }

    const UCHAR *bytes = (const UCHAR *)o->Text;
    for (ULONG i = 0; i < o->TextLength; ++i) {
        WCHAR ch = (WCHAR)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        LONG took = Offer(sink, context, &ch, 1);
        if (took < 0) return -1;
        if (took == 0) {
            *ended = TRUE;
            break;
        }
        if (!AddCount(&total, took)) return -1;
    }
    return total;
}

enum Piece : UCHAR { kFill, kPrefix, kZeros, kText, kEnd };
const Piece kZeroFilled[] = {kPrefix, kFill, kZeros, kText, kEnd};
const Piece kLeftJustified[] = {kPrefix, kZeros, kText, kFill, kEnd};
const Piece kRightJustified[] = {kFill, kPrefix, kZeros, kText, kEnd};

// Places prefix, zeros and text within the width as the flags ask.
LONG EmitLayout(VORNUSB_FORMAT_SINK *sink, void *context, const Directive *d, const Output *o) {
    const ULONG64 body = (ULONG64)o->PrefixLength + (ULONG64)o->Zeros + o->TextLength;
    const LONG fill = d->Width >= 0 && (ULONG64)d->Width >= body ? (LONG)((ULONG64)d->Width - body) : 0;
    const Piece *order = d->Left ? kLeftJustified : (d->Zero ? kZeroFilled : kRightJustified);
    const WCHAR fillChar = d->Zero && !d->Left ? (WCHAR)'0' : (WCHAR)' ';

    LONG total = 0;
    BOOLEAN ended = FALSE;
    for (; *order != kEnd && !ended; ++order) {
        LONG r = 0;
        switch (*order) {
        case kFill:
            r = VORNUSB_FormatFill(sink, context, fill, fillChar);
            break;
        case kPrefix:
            if (o->PrefixLength != 0) r = Offer(sink, context, o->Prefix, o->PrefixLength);
            break;
        case kZeros:
            r = VORNUSB_FormatFill(sink, context, o->Zeros, (WCHAR)'0');
            break;
        case kText:
            r = EmitText(sink, context, o, &ended);
            break;
        case kEnd:
            break;
        }
        if (r < 0 || !AddCount(&total, r)) return -1;
    }
    return total;
}

// One directive: its arguments, its text and its layout; "%:" formats its
// nested format into the same sink instead.
LONG FormatDirective(VORNUSB_FORMAT_SINK *sink, void *context, const Directive *d, ArgCursor *args, ULONG depth) {
    WCHAR local[kDigitRoom];  // digits, one character, or "%" and the conversion
    CHAR narrowChar;
    ULONG64 slot;
    LONG count = 0;
    Output o = {NULL, 0, 0, kWideText, local, 0};

    switch (d->Conversion) {
    case 'd':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p': {
        if (!TakeSlot(args, &slot)) return -1;
        ULONG value = (ULONG)slot;  // numbers are 32-bit, pointers too
        ULONG base = 16;
        if (d->Conversion == 'd') {
            base = 10;
            if ((LONG)value < 0) {
                value = 0u - value;
                SetPrefix(&o, kMinus);
            } else if (d->Plus) {
                SetPrefix(&o, kPlus);
            } else if (d->Space) {
                SetPrefix(&o, kSpace);
            }
        } else if (d->Conversion == 'u') {
            base = 10;
        } else if (d->Conversion == 'o') {
            base = 8;
            if (d->Alternate) SetPrefix(&o, kOctalPrefix);
        } else if (d->Alternate) {
            // "%#p" spells its prefix in capitals, like "%#X".
            SetPrefix(&o, d->Conversion == 'x' ? kHexPrefix : kHexPrefixUpper);
        }
        WCHAR *end = local + kDigitRoom;
        WCHAR *first = VORNUSB_FormatDigits(end, value, base);
        o.Text = first;
        o.TextLength = (ULONG)(end - first);
        if (d->Conversion == 'X') Upcase(first, o.TextLength);
        const LONG precision = d->Precision < 0 ? 1 : d->Precision;
        o.Zeros = precision > (LONG)o.TextLength ? precision - (LONG)o.TextLength : 0;
        break;
    }
    case 'c':
        if (!TakeSlot(args, &slot)) return -1;
        if (d->Wide) {
            local[0] = (WCHAR)slot;
        } else {
            narrowChar = (CHAR)slot;
            o.Kind = kNarrowText;
            o.Text = &narrowChar;
        }
        o.TextLength = 1;
        break;
    case 'C':
        if (!TakeSlot(args, &slot)) return -1;
        local[0] = (WCHAR)slot;
        o.TextLength = 1;
        Upcase(local, 1);
        break;
    case 's':
    case 'S':
    case 'b':
    case 'B': {
        if (!TakeSlot(args, &slot)) return -1;
        const void *text = (const void *)(ULONG_PTR)slot;
        const BOOLEAN counted = d->Conversion == 'b' || d->Conversion == 'B';
        if (counted && !TakeCount(args, &count)) return -1;
        if (text == NULL) {
            // The marker stands whole: a cut "{NU" would read as a name.
            o.Text = kNullText;
            o.TextLength = kNullTextLength;
            break;
        }
        o.Text = text;
        if (d->Conversion == 'S' || d->Conversion == 'B') o.Kind = kByteText;
        else if (!d->Wide) o.Kind = kNarrowText;
        if (counted)
            o.TextLength = Bounded(d->Precision, (ULONG)count);
        else if (o.Kind == kByteText)
            o.TextLength = ByteWideLength((const UCHAR *)text, d->Precision);
        else if (o.Kind == kNarrowText)
            o.TextLength = NarrowLength((const CHAR *)text, d->Precision);
        else
            o.TextLength = WideLength((const WCHAR *)text, d->Precision);
        break;
    }
    case ':': {
        ULONG64 listSlot;
        if (!TakeSlot(args, &slot) || !TakeSlot(args, &listSlot)) return -1;
        const WCHAR *nested = (const WCHAR *)(ULONG_PTR)slot;
        if (nested == NULL || depth + 1 >= kMaxNesting) return -1;
        return FormatLevel(sink, context, nested, (const VORNUSB_FORMAT_ARGS *)(ULONG_PTR)listSlot, depth + 1);
    }
    case '%':
        local[0] = '%';
        o.TextLength = 1;
        break;
    case 'e':
    case 'f':
    case 'g':
        o.Text = kNoFloats;
        o.TextLength = kNoFloatsLength;
        break;
    case 'E':
    case 'G':
        o.Text = kNoFloatsUpper;
        o.TextLength = kNoFloatsLength;
        break;
    default:
        local[0] = '%';
        local[1] = d->Conversion;
        o.TextLength = 2;
        if (d->Conversion >= 'A' && d->Conversion <= 'Z') Upcase(local, 2);
        break;
    }
    return EmitLayout(sink, context, d, &o);
}

LONG FormatLevel(VORNUSB_FORMAT_SINK *sink, void *context, const WCHAR *format, const VORNUSB_FORMAT_ARGS *list,
                 ULONG depth) {
    ArgCursor args = {list, 0};
    LONG total = 0;
    const WCHAR *p = format;
    for (;;) {
        // The plain run goes out even when empty; it must be taken whole.
        const WCHAR *run = p;
        while (*p != 0 && *p != '%') ++p;
        const ULONG n = (ULONG)(p - run);
        LONG took = Offer(sink, context, run, n);
        if (took < 0 || (ULONG)took != n || !AddCount(&total, took)) return -1;
        if (*p == 0) return total;
        ++p;
        Directive d;
        if (!ParseDirective(&p, &args, &d)) return -1;
        LONG r = FormatDirective(sink, context, &d, &args, depth);
        if (r < 0 || !AddCount(&total, r)) return -1;
    }
}

// VORNUSB_FormatString's sink: the string sink, counting what was offered so
// a cut is told apart from a complete result.
struct CountedStringSink {
    VORNUSB_STRING_SINK String;
    ULONG64 Offered;
};

LONG AppendCounted(void *context, const WCHAR *text, ULONG count) {
    CountedStringSink *counted = static_cast<CountedStringSink *>(context);
    counted->Offered += count;
    return VORNUSB_AppendToStringSink(&counted->String, text, count);
}

}  // namespace

WCHAR *VORNUSB_FormatDigits(WCHAR *end, ULONG value, ULONG base) {
    if (base < 2 || base > 16) return end;
    if ((base & (base - 1)) == 0) {
        ULONG shift = 0;
        while ((1u << shift) < base) ++shift;
        for (; value != 0; value >>= shift) *--end = kDigitChars[value & (base - 1)];
    } else {
        for (; value != 0; value /= base) *--end = kDigitChars[value % base];
    }
    return end;
}

LONG VORNUSB_FormatFill(VORNUSB_FORMAT_SINK *sink, void *context, LONG count, WCHAR ch) {
    if (count <= 0) return 0;
    if (sink == NULL) return -1;
    WCHAR block[kFillBlock];
    for (ULONG i = 0; i < kFillBlock; ++i) block[i] = ch;
    for (LONG left = count; left > 0;) {
        const ULONG n = (ULONG)left < kFillBlock ? (ULONG)left : kFillBlock;
        LONG took = sink(context, block, n);
        if (took < 0 || (ULONG)took != n) return -1;
        left -= (LONG)n;
    }
    return count;
}

LONG VORNUSB_FormatToSink(VORNUSB_FORMAT_SINK *sink, void *context, const WCHAR *format,
                          const VORNUSB_FORMAT_ARGS *args) {
    if (sink == NULL || format == NULL) return -1;
    return FormatLevel(sink, context, format, args, 0);
}

LONG VORNUSB_AppendToStringSink(VORNUSB_STRING_SINK *sink, const WCHAR *text, ULONG count) {
    if (sink == NULL || sink->Target == NULL) return -1;
    UNICODE_STRING *target = sink->Target;
    ULONG max = target->Buffer != NULL ? target->MaximumLength / sizeof(WCHAR) : 0;
    ULONG len = target->Length / sizeof(WCHAR);
    if (len > max) len = max;
    // One character always stays free for the terminator.
    ULONG room = len < max ? max - len - 1 : 0;
    BOOLEAN growFailed = FALSE;

    if (count > room && sink->MayGrow) {
        const ULONG64 wanted = (ULONG64)count + len + kGrowSlack;
        const ULONG newMax = count > VORNUSB_FORMAT_MAX_CHARS || wanted > VORNUSB_FORMAT_MAX_CHARS
                                 ? VORNUSB_FORMAT_MAX_CHARS
                                 : (ULONG)wanted;
        if (newMax > max) {
            WCHAR *buffer = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, newMax * sizeof(WCHAR), kStringPoolTag);
            if (buffer == NULL) {
                sink->Status = STATUS_INSUFFICIENT_RESOURCES;
                growFailed = TRUE;
            } else {
                RtlZeroMemory(buffer, newMax * sizeof(WCHAR));
                if (target->Buffer != NULL) {
                    RtlCopyMemory(buffer, target->Buffer, len * sizeof(WCHAR));
                    // The old buffer may come from any string helper, so
                    // its tag is not known here.
                    ExFreePool(target->Buffer);
                }
                target->Buffer = buffer;
                target->MaximumLength = (USHORT)(newMax * sizeof(WCHAR));
                max = newMax;
                room = max - len - 1;
            }
        } else {
            sink->Status = STATUS_BUFFER_TOO_SMALL;
            growFailed = TRUE;
        }
    }

    const ULONG n = count < room ? count : room;
    if (n != 0) {
        if (text != NULL)
            RtlCopyMemory(target->Buffer + len, text, n * sizeof(WCHAR));
        else
            RtlZeroMemory(target->Buffer + len, n * sizeof(WCHAR));
        target->Length = (USHORT)((len + n) * sizeof(WCHAR));
    }
    return growFailed ? -1 : (LONG)n;
}

NTSTATUS VORNUSB_FormatString(UNICODE_STRING *target, BOOLEAN mayGrow, const WCHAR *format,
                              const VORNUSB_FORMAT_ARGS *args) {
    if (target == NULL || format == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG entryChars = target->Length / sizeof(WCHAR);
    CountedStringSink counted = {{target, STATUS_SUCCESS, mayGrow}, 0};

    const LONG emitted = VORNUSB_FormatToSink(AppendCounted, &counted, format, args);
    if (emitted < 0) return NT_SUCCESS(counted.String.Status) ? STATUS_UNSUCCESSFUL : counted.String.Status;

    const ULONG len = target->Length / sizeof(WCHAR);
    if (target->Buffer != NULL && len < target->MaximumLength / sizeof(WCHAR)) target->Buffer[len] = 0;
    if (!NT_SUCCESS(counted.String.Status)) return counted.String.Status;

    // Complete only when everything offered landed after the entry length.
    const ULONG appended = len >= entryChars ? len - entryChars : 0;
    if ((ULONG64)emitted == appended && counted.Offered == appended) return STATUS_SUCCESS;
    // A growable string only cuts at its limit; a fixed one keeps the
    // terminated part that fitted, the condition STATUS_BUFFER_OVERFLOW names.
    return mayGrow ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
}
