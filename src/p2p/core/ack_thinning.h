#pragma once

#include <cstddef>
#include <cstdint>

// Acknowledgement thinning for a batch of frames the stack sends out. Our
// stack acknowledges every second segment it receives; a batch of segments
// that entered it together leaves as a run of acknowledgements of which only
// the last says anything new. Each frame written costs the peer's side one
// write (a TAP's) or one encryption and send: the superseded ones are left
// out, as the kernel's receive offload does for a batch it takes at once.
//
// A frame is superseded when it is a pure acknowledgement (IPv4, TCP, no
// fragment, ACK as its only flag, no options, no data) and a later frame of
// the same batch is a pure acknowledgement of the same connection (addresses
// and ports), with the same sequence number and an acknowledgement number
// strictly after it. Duplicate acknowledgements (the same number: they tell
// the sender of a loss), acknowledgements with options (selective
// acknowledgements), and everything else always go.
//
// Marks superseded[i] for each frame i of frames[0..count) (lengths[i] bytes)
// that may be left out and returns how many.
int ack_thinning_mark(const std::uint8_t* const* frames, const std::size_t* lengths, int count, bool* superseded);
