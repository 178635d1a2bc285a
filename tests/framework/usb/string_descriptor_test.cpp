// String descriptors read from a scripted device: language selection from
// the device's table, and replies that are odd, short, mismatched or of the
// wrong type.
#include <optional>

#include "tests/framework/usb/usb_function_test.h"

namespace fwusb {
namespace {

using sim::usb::Bytes;
using sim::usb::ControlMatch;
using sim::usb::Reply;

constexpr uint8_t kIndex = 5;
const Bytes kEnglish = sim::usb::StringDescriptor("Modem");
const Bytes kGerman = sim::usb::StringDescriptor("Modem DE");

// The wValue of a string request has the descriptor type in the high byte and the index in the low
// byte, so index 5 gives 0x0305.
uint16_t StringValue(uint8_t index) { return uint16_t(USB_STRING_DESCRIPTOR_TYPE << 8 | index); }

struct StringCase {
    const char *name;
    // The full 32 bits matter: 0xFFFFFFFF asks for the first language in the table, while 0xFFFF
    // is sent to the device as a language of its own.
    ULONG language;                  // as the caller passes it
    std::optional<Bytes> table;      // the reply to string 0; nullopt: stalled
    std::optional<Bytes> reply;      // the reply to string kIndex in any language; nullopt: by language
    NTSTATUS status;
    std::optional<Bytes> result;     // the descriptor returned
    std::vector<uint16_t> languages; // languages string kIndex was asked in, in order
    int tableReads;
};

// Languages 0 and 0xFFFF are tried without reading the table. In InvalidDirectReplyGoesToTheTable
// the odd reply to language 0 leads to one table read and a second try in 0x0409, which gets the
// same bad reply and fails. OverlongReplyIsCutAndRefused offers 300 bytes to a 255-byte request,
// so the length byte of 3 disagrees with the transfer.
const StringCase kStrings[] = {
    {"ListedLanguage", 0x0407, sim::usb::LanguageTable({0x0409, 0x0407}), std::nullopt, STATUS_SUCCESS, kGerman,
     {0x0407}, 1},
    {"UnlistedLanguageTakesTheFirst", 0x0411, sim::usb::LanguageTable({0x0409, 0x0407}), std::nullopt, STATUS_SUCCESS,
     kEnglish, {0x0409}, 1},
    {"MinusOneTakesTheFirst", 0xFFFFFFFFu, sim::usb::LanguageTable({0x0407, 0x0409}), std::nullopt, STATUS_SUCCESS,
     kGerman, {0x0407}, 1},
    {"LanguageZeroAskedDirectly", 0, sim::usb::LanguageTable({0x0409}), kEnglish, STATUS_SUCCESS, kEnglish, {0x0000},
     0},
    {"LanguageFFFFAskedDirectly", 0xFFFF, sim::usb::LanguageTable({0x0409}), kEnglish, STATUS_SUCCESS, kEnglish,
     {0xFFFF}, 0},
    {"StalledTableMeansLanguageZero", 0x0409, std::nullopt, kEnglish, STATUS_SUCCESS, kEnglish, {0x0000}, 1},
    {"EmptyTableMeansLanguageZero", 0x0409, Bytes{0x02, 0x03}, kEnglish, STATUS_SUCCESS, kEnglish, {0x0000}, 1},
    {"OddTableMeansLanguageZero", 0x0409, Bytes{0x03, 0x03, 0x09}, kEnglish, STATUS_SUCCESS, kEnglish, {0x0000}, 1},
    {"InvalidDirectReplyGoesToTheTable", 0, sim::usb::LanguageTable({0x0409}), Bytes{0x05, 0x03, 'a', 0, 'b'},
     STATUS_UNSUCCESSFUL, std::nullopt, {0x0000, 0x0409}, 1},
    {"OddReply", 0x0409, sim::usb::LanguageTable({0x0409}), Bytes{0x05, 0x03, 'a', 0, 'b'}, STATUS_UNSUCCESSFUL,
     std::nullopt, {0x0409}, 1},
    {"OneByteReply", 0x0409, sim::usb::LanguageTable({0x0409}), Bytes{0x02}, STATUS_UNSUCCESSFUL, std::nullopt,
     {0x0409}, 1},
    {"LengthDisagreesWithTransfer", 0x0409, sim::usb::LanguageTable({0x0409}), Bytes{0x0A, 0x03, 'a', 0},
     STATUS_UNSUCCESSFUL, std::nullopt, {0x0409}, 1},
    {"WrongType", 0x0409, sim::usb::LanguageTable({0x0409}), Bytes{0x04, 0x02, 'a', 0}, STATUS_UNSUCCESSFUL,
     std::nullopt, {0x0409}, 1},
    {"OverlongReplyIsCutAndRefused", 0x0409, sim::usb::LanguageTable({0x0409}), Bytes(300, 0x03),
     STATUS_UNSUCCESSFUL, std::nullopt, {0x0409}, 1},
};

class StringTest : public UsbFunctionTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringTest, PicksTheLanguageAndChecksTheReply) {
    const StringCase &c = GetParam();
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(TestDeviceDescriptor());
    device->AddConfiguration(AcmConfiguration());
    Plug(device);
    // Scripted after enumeration, so the hub's own string reads do not count.
    if (c.table)
        device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(0)), Reply::WithData(*c.table));
    else
        device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(0)), Reply::Stall());
    if (c.reply) {
        device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(kIndex)), Reply::WithData(*c.reply));
    } else {
        // Replies differ by wIndex, which carries the language, so the returned text shows which
        // language was really asked for.
        device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(kIndex), 0x0409), Reply::WithData(kEnglish));
        device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(kIndex), 0x0407), Reply::WithData(kGerman));
    }
    // Marks where the log stands now, so that requests from enumeration are left out of the counts
    // below.
    const size_t before = device->ControlLog().size();

    NTSTATUS status = STATUS_PENDING;
    PUSB_STRING_DESCRIPTOR s = VORNUSB_ReadStringDescriptor(&status, fdo, kIndex, c.language);
    EXPECT_EQ(status, c.status);
    if (c.result) {
        ASSERT_NE(s, nullptr);
        const auto *p = reinterpret_cast<const uint8_t *>(s);
        EXPECT_EQ(Bytes(p, p + c.result->size()), *c.result);
        const sim::Pool &pool = machine().PoolLedger();
        // The block has one fixed size, whatever the length of the descriptor in it.
        EXPECT_EQ(pool.Find(s)->size, VORNUSB_STRING_BLOCK_SIZE);
        ExFreePool(s);
    } else {
        EXPECT_EQ(s, nullptr);
    }
    std::vector<uint16_t> asked;
    int tableReads = 0;
    const auto &log = device->ControlLog();
    for (size_t i = before; i < log.size(); ++i) {
        const auto &setup = log[i].setup;
        // The high byte of wValue is the descriptor type. Requests of other kinds are skipped, so
        // they cannot disturb the language list.
        if (setup.bRequest != USB_REQUEST_GET_DESCRIPTOR || (setup.wValue >> 8) != USB_STRING_DESCRIPTOR_TYPE) continue;
        if ((setup.wValue & 0xFF) == 0) {
            ++tableReads;
            EXPECT_EQ(setup.wIndex, 0);
        } else {
            asked.push_back(setup.wIndex);
        }
        // Table reads and string reads alike ask for 255 bytes at once, the most that a length
        // byte can express, with no shorter request first.
        EXPECT_EQ(setup.wLength, 255);
    }
    EXPECT_EQ(asked, c.languages);
    EXPECT_EQ(tableReads, c.tableReads);
    ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Replies, StringTest, ::testing::ValuesIn(kStrings),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbFunctionTest, AFailedDirectRequestEndsWithItsStatus) {
    auto device = PlugScripted();
    // Unlike a malformed reply to a direct request, which leads on to the language table, a failed
    // transfer ends the call with an error.
    device->On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, StringValue(kIndex)), Reply::Fail(USBD_STATUS_DEVICE_GONE));
    NTSTATUS status = STATUS_PENDING;
    EXPECT_EQ(VORNUSB_ReadStringDescriptor(&status, fdo, kIndex, 0), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "the stack's status for a device error";
    // Starts at a value other than 0, so the check below proves that the routine clears the count
    // even when it refuses the null buffer.
    ULONG transferred = 7;
    EXPECT_EQ(VORNUSB_RequestStringDescriptor(fdo, kIndex, 0, nullptr, &transferred), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transferred, 0u);
    ExpectQuiet();
}

}  // namespace
}  // namespace fwusb
