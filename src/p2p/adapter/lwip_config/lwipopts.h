/*
 * The configuration of the tunnel's user-space TCP/IP stack: lwIP 2.1, built
 * by cmake/HalvioLwip.cmake from Debian's source package with this file as
 * its lwipopts.h. Only the tunnel adapter (src/p2p/adapter) compiles against
 * it; every file of the stack and every adapter file sees the same settings.
 *
 * What the system relies on: interface MTU 1400 (set by the interface
 * driver), TCP maximum segment size 1360, ARP table of 25 entries, mailboxes
 * of 10240 entries in the POSIX port, and a main thread ("tcpip_thread")
 * that loops only while the adapter's stack-up flag is set, so that tearing
 * the adapter down ends it.
 *
 * One deliberate change: the TCP window. The original 16 segments (21760
 * bytes) cap a connection at window / round trip, about
 * 1 MiB/s at 20 ms. Here the window uses window scaling and is sized so one
 * connection fills a 100 ms round trip at 100 MiB/s: 10 MiB. The send
 * buffer, its low-water marks and the segment and buffer limits follow it.
 *
 * The sockets API, the core lock and the port's POSIX socket headers are set
 * as in Debian's own build of the package (the callers rely on them: stack
 * sockets numbered from 1, the system's option numbers, struct timeval
 * time-outs, lwip_poll).
 */
#ifndef HALVIO_LWIPOPTS_H
#define HALVIO_LWIPOPTS_H

/* Checked by the adapter: its files were compiled with this file. */
#define HALVIO_LWIPOPTS 1

/* ---- Operating system, threads and the core lock ---- */
#define NO_SYS                      0
#define LWIP_TCPIP_CORE_LOCKING     1
#define TCPIP_THREAD_NAME           "tcpip_thread"

#ifdef __cplusplus
extern "C" {
#endif
/* The POSIX port's core lock and its checks (contrib/ports/unix). */
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
/* The adapter's stack-up flag (src/p2p/adapter/lwip_stack.cpp): non-zero
 * while the stack is to keep running. */
int halvio_stack_keep_running(void);
#ifdef __cplusplus
}
#endif

#define LWIP_ASSERT_CORE_LOCKED()   sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD()    sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE()           sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE()         sys_unlock_tcpip_core()

/* The main loop runs this at the top of every turn, holding the core lock:
 * once the stack-up flag is clear the thread lets the lock go and returns
 * from its loop (the adapter wakes it with a message and joins it). Only the
 * loop itself runs it (our copy of tcpip.c, cmake/HalvioLwip.cmake): lwIP's
 * own LWIP_TCPIP_THREAD_ALIVE hook stays empty, since the timer walk calls it
 * after each handler, where a return would leave the walk, not the thread,
 * and give the lock up under the loop's feet. */
#define HALVIO_TCPIP_THREAD_LEAVE_WHEN_DOWN()      \
  do {                                             \
    if (!halvio_stack_keep_running()) {            \
      UNLOCK_TCPIP_CORE();                         \
      return;                                      \
    }                                              \
  } while (0)

/* ---- Sockets API (as Debian's build) ---- */
#define LWIP_SOCKET                 1
#define LWIP_NETCONN                1
#define LWIP_COMPAT_SOCKETS         0
#define LWIP_SOCKET_OFFSET          1
#define LWIP_POLL                   1
#define LWIP_SOCKET_OPEN_COUNT      1
#define LWIP_SOCKET_SELECT          0
#define LWIP_SOCKET_EXTERNAL_HEADERS            1
#define LWIP_SOCKET_EXTERNAL_HEADER_SOCKETS_H   "posix/sockets.h"
#define LWIP_SOCKET_EXTERNAL_HEADER_INET_H      "posix/inet.h"
#define LWIP_TCP_KEEPALIVE          1
#define LWIP_SO_SNDTIMEO            1
#define LWIP_SO_RCVTIMEO            1
#define LWIP_SO_RCVBUF              1
#define LWIP_SO_LINGER              1
#define SO_REUSE                    1

/* ---- Memory: the C library's heap, as Debian's build ----
 * Buffers, segments and control blocks come from malloc, so no fixed pool
 * caps the window: what bounds memory is the window (what a peer may have in
 * flight towards us), the send buffer and the mailboxes below. */
#define MEM_LIBC_MALLOC             1
#define MEMP_MEM_MALLOC             1
#define MEM_USE_POOLS               0
#if defined __LP64__
#define MEM_ALIGNMENT               8
#else
#define MEM_ALIGNMENT               4
#endif

/* ---- Protocols: what the tunnel carries (IPv4 over Ethernet frames) ---- */
#define LWIP_IPV4                   1
#define LWIP_IPV6                   0
#define LWIP_ARP                    1
#define LWIP_ETHERNET               1
#define LWIP_ICMP                   1
#define LWIP_IGMP                   0
#define LWIP_RAW                    0
#define LWIP_UDP                    1
#define LWIP_UDPLITE                0
#define LWIP_TCP                    1
#define LWIP_DNS                    0
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define IP_FORWARD                  0
#define LWIP_NETIF_LOOPBACK         1
#define LWIP_HAVE_LOOPIF            0
/* Every frame handed to the driver is one buffer (the router copies it whole). */
#define LWIP_NETIF_TX_SINGLE_PBUF   1
/* Frames from peers enter the stack in buffers the adapter keeps for reuse
 * (frame_pool.h): lwIP hands each back through its free function. */
#define LWIP_SUPPORT_CUSTOM_PBUF    1
#define ARP_TABLE_SIZE              25
#define ARP_QUEUEING                1
#define ARP_QUEUE_LEN               10
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_NOASSERT_ON_ERROR      1
#define LWIP_STATS                  0
#define LWIP_STATS_DISPLAY          0
/* Checksums are computed and checked as lwIP does by default: the link's own
 * check (one byte for two of the ciphers, none for the others) does not
 * cover the same bytes. They are computed while copying where lwIP can. */
#define LWIP_CHECKSUM_ON_COPY       1
/* The TCP checksum of a frame from a peer is checked before the frame enters
 * the stack, on the thread that hands it over (tcp_checksum.h): a segment
 * found right carries this mark in its buffer's flags (a bit lwIP 2.1 leaves
 * free), and our copy of tcp_in.c does not check it a second time under the
 * core lock. An unmarked segment is checked there as before. */
#define HALVIO_PBUF_FLAG_TCP_CHECKED 0x40U

/* ---- TCP ----
 * The port's POSIX socket headers include the system's <netinet/tcp.h>,
 * whose TCP_MSS (512) would replace ours in every file that includes them
 * after this one (in Debian's own build, init.c and sockets.c see 512 while
 * tcp.c sees the configured value). It is included here first, so that its
 * include guard keeps it from coming again, and our value follows it. */
#include <netinet/tcp.h>
#undef TCP_MSS
#define TCP_MSS                     1360
/* 10 MiB: 100 MiB/s for a 100 ms round trip. The window field carries it
 * scaled by 2^8 (40960); granularity 256 bytes. */
#define LWIP_WND_SCALE              1
#define TCP_RCV_SCALE               8
#define TCP_WND                     (10 * 1024 * 1024)
/* With a window this large a sender has thousands of segments in flight: a
 * burst lost on the way (a full queue, a UDP link's socket buffer) must not
 * cost one round trip per lost segment. The stack tells the sender which
 * segments it holds (selective acknowledgements), so the sender resends only
 * the missing ones, several per round trip. */
#define LWIP_TCP_SACK_OUT           1
/* The socket layer tells the stack what the application has read (which
 * opens the window again) once a tenth of the window has been read, not after
 * every read: each telling takes the core lock, which the driver holds while
 * it feeds a batch of frames in, so a reader that told it every few kilobytes
 * spent much of a download waiting (cmake/HalvioLwip.cmake patches this into
 * the socket layer). The window a sender sees stays at least 9 MiB once the
 * reader has caught up, so it never closes because of it. */
#define HALVIO_TCP_RECVD_STEP       (1024 * 1024)
#if HALVIO_TCP_RECVD_STEP * 4 > TCP_WND
#error "the read bytes not yet told to the stack would take too much of the window"
#endif
/* A send buffer of the window's size (uploads through the tunnel). */
#define TCP_SND_BUF                 TCP_WND
/* Segments a send queue may hold: lwIP's own rule, 4 per MSS of send buffer
 * (30841, within its 16-bit counter). */
#define TCP_SND_QUEUELEN            ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* A writer that polls is told the socket is writable again once this much of
 * the send buffer is free. lwIP's default (half the buffer) overflows its
 * 16-bit arithmetic here; the largest value it allows is taken. */
#define TCP_SNDLOWAT                (0xFFFF - (4 * TCP_MSS) - 1)
#define TCP_SNDQUEUELOWAT           LWIP_MAX(((TCP_SND_QUEUELEN) / 2), 5)
/* The pool sizes that would bound segments and buffers if the pools were
 * fixed: one send queue's worth of segments, one window's worth of buffers.
 * (With MEMP_MEM_MALLOC they are taken from the heap as needed.) */
#define MEMP_NUM_TCP_SEG            TCP_SND_QUEUELEN
#define PBUF_POOL_SIZE              ((TCP_WND) / (TCP_MSS) + 64)

/* ---- Mailboxes of the POSIX port ----
 * 10240 entries each. A connection's receive mailbox holds one entry per
 * segment not yet read, so it must hold a whole window (7711 segments of
 * 1360 bytes): a full mailbox refuses segments, and the peer sends them
 * again. The port reads SYS_MBOX_SIZE; the sizes below are what lwIP passes
 * when it makes each mailbox (the port keeps one size for all). */
#define SYS_MBOX_SIZE               10240
#define TCPIP_MBOX_SIZE             SYS_MBOX_SIZE
#define DEFAULT_TCP_RECVMBOX_SIZE   SYS_MBOX_SIZE
#define DEFAULT_UDP_RECVMBOX_SIZE   SYS_MBOX_SIZE
#define DEFAULT_ACCEPTMBOX_SIZE     SYS_MBOX_SIZE

#endif /* HALVIO_LWIPOPTS_H */
