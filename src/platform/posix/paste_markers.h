// The markers of a bracketed paste, ESC [ 200 ~ before the pasted text and
// ESC [ 201 ~ after it, followed byte by byte through a burst that comes
// in pieces, so that the one-key read knows whether a paste is still
// going on. For the terminal's one-key read (terminal.cpp) only.
#pragma once

namespace posix {

struct PasteMarkers {
    bool inside;  // after a start marker, before its end marker
    int matched;  // bytes of the marker awaited that the burst ends with

    void see(unsigned char byte) {
        const char* marker = inside ? "\x1b[201~" : "\x1b[200~";
        if (byte != static_cast<unsigned char>(marker[matched])) {
            // No byte of a marker but its first is an ESC.
            matched = byte == 0x1B ? 1 : 0;
        } else if (marker[++matched] == '\0') {
            inside = !inside;
            matched = 0;
        }
    }
};

}  // namespace posix
