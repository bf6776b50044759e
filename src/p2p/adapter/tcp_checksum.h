#pragma once

struct pbuf;

// The TCP checksum of a frame from a peer, checked on the thread that hands
// the frame to the adapter (a route's thread) instead of by the stack under
// its core lock, where it was about a quarter of the driver thread's time
// during a download and held up every socket call of the reader meanwhile.
//
// A frame of one buffer holding an unfragmented IPv4 TCP segment whose
// checksum is right is marked (HALVIO_PBUF_FLAG_TCP_CHECKED, lwipopts.h), and
// the stack's copy of tcp_in.c skips its own check for it. Every other frame,
// a wrong checksum above all, is left unmarked: the stack checks it as it
// always did and drops it when it is wrong. True when the frame was marked.
// Reads only the frame's bytes; any thread.
bool tcp_checksum_mark(pbuf* frame);
