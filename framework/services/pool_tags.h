// The pool tags of the driver set. A tag is four characters in memory order,
// so the constant reads backwards: 'Q','X','g','z' is 0x7A675851.
#pragma once

#define VORNUSB_TAG_GENERAL 0x7A675851u    // "QXgz": framework and serial-layer objects
#define VORNUSB_TAG_STRINGS 0x70675851u    // "QXgp": strings and request buffers
#define VORNUSB_TAG_EVENT_LOG 0x4C505851u  // "QXPL": the event-log block
