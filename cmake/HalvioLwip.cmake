# The tunnel's user-space TCP/IP stack: lwIP built from Debian's source
# package (fetched and unpacked, with Debian's patches applied, by
# scripts/setup into .deps/lwip) with our own lwipopts.h
# (src/p2p/adapter/lwip_config). A static library of only the files the
# tunnel uses (IPv4, ARP over Ethernet, ICMP, UDP, TCP, the netconn and
# socket APIs, the POSIX port), linked into the tunnel adapter's library
# alone; nothing else includes lwIP's headers.
#
# Some files are compiled from copies in the build folder with exact texts
# replaced, never from changes to the unpacked source:
#  - sys_arch.c fixes its mailboxes at 128 entries; the copy takes
#    SYS_MBOX_SIZE from lwipopts.h, and includes the post that may merge a
#    message into the newest waiting one (lwip_config/mbox_merge_post.inc,
#    for api_msg.c's copy, below).
#  - tcpip.c starts the stack's main thread through the port's
#    sys_thread_new; the copy calls halvio_tcpip_thread_new instead (the
#    adapter's, which starts it the same way and keeps the thread's function
#    to start it again after the adapter has torn the stack down).
#  - tcpip.c's main loop asks lwIP's LWIP_TCPIP_THREAD_ALIVE hook at the top
#    of each turn; the copy asks HALVIO_TCPIP_THREAD_LEAVE_WHEN_DOWN, which
#    lets the core lock go and leaves the thread once the stack-up flag is
#    clear. The hook itself stays empty: lwIP also calls it after every timer
#    handler, deep inside the timer walk, where leaving is not possible.
#  - sockets.c, tcp_in.c and api_msg.c: each with its reason where its copy
#    is made.

set(HALVIO_LWIP_SOURCE_DIR "${PROJECT_SOURCE_DIR}/.deps/lwip" CACHE PATH
    "Debian's lwIP source package, unpacked (scripts/setup fetches it)")
set(HALVIO_LWIP_CONFIG_DIR "${PROJECT_SOURCE_DIR}/src/p2p/adapter/lwip_config")

set(_lwip ${HALVIO_LWIP_SOURCE_DIR})
if(NOT EXISTS ${_lwip}/src/core/tcp.c OR NOT EXISTS ${_lwip}/port/sys_arch.c)
  message(FATAL_ERROR
    "lwIP's source is not in ${_lwip}. Run scripts/setup: it fetches Debian's source package "
    "lwip with apt (the tunnel's stack is built from it with our lwipopts.h; there is no other way).")
endif()
file(STRINGS ${_lwip}/src/include/lwip/init.h _lwip_version REGEX "#define LWIP_VERSION_(MAJOR|MINOR)[ \t]+[0-9]+")
string(REGEX REPLACE ".*MAJOR[ \t]+([0-9]+).*MINOR[ \t]+([0-9]+).*" "\\1.\\2" _lwip_version "${_lwip_version}")
if(NOT _lwip_version STREQUAL "2.1")
  message(FATAL_ERROR "lwIP in ${_lwip} is ${_lwip_version}; our lwipopts.h is written for lwIP 2.1")
endif()

# A copy of a file of the source with exact texts replaced (pairs of old and
# new text); fails when an old text is not there exactly once (a newer source
# that needs a look).
function(_halvio_lwip_patched_copy source target)
  file(READ ${source} _text)
  # Read as ARGV<n>, not as a list: the texts are C and hold semicolons.
  math(EXPR _last "${ARGC} - 1")
  foreach(_i RANGE 2 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    set(_old "${ARGV${_i}}")
    set(_new "${ARGV${_j}}")
    string(FIND "${_text}" "${_old}" _first)
    string(FIND "${_text}" "${_old}" _final REVERSE)
    if(_first EQUAL -1 OR NOT _first EQUAL _final)
      message(FATAL_ERROR "lwIP: ${source} does not hold the expected text '${_old}' exactly once")
    endif()
    string(REPLACE "${_old}" "${_new}" _text "${_text}")
  endforeach()
  # Written only when it changes, so a new configure rebuilds nothing.
  set(_current "")
  if(EXISTS ${target})
    file(READ ${target} _current)
  endif()
  if(NOT _current STREQUAL _text)
    file(WRITE ${target} "${_text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

set(_lwip_gen ${PROJECT_BINARY_DIR}/lwip)
_halvio_lwip_patched_copy(${_lwip}/port/sys_arch.c ${_lwip_gen}/sys_arch.c
  "#define SYS_MBOX_SIZE 128"
  "#ifndef SYS_MBOX_SIZE\n#define SYS_MBOX_SIZE 128\n#endif"
  "err_t\nsys_mbox_trypost_fromisr(sys_mbox_t *q, void *msg)\n{"
  "#include \"mbox_merge_post.inc\"\n\nerr_t\nsys_mbox_trypost_fromisr(sys_mbox_t *q, void *msg)\n{")
_halvio_lwip_patched_copy(${_lwip}/src/api/tcpip.c ${_lwip_gen}/tcpip.c
  "sys_thread_new(TCPIP_THREAD_NAME, tcpip_thread,"
  "halvio_tcpip_thread_new(TCPIP_THREAD_NAME, tcpip_thread,"
  "LWIP_TCPIP_THREAD_ALIVE();"
  "HALVIO_TCPIP_THREAD_LEAVE_WHEN_DOWN();")

# The socket layer tells the stack what the application read in steps of
# HALVIO_TCP_RECVD_STEP bytes (lwipopts.h says why) instead of after every
# read. The bytes read and not yet told are kept with each socket: its
# allocation grows by that field.
_halvio_lwip_patched_copy(${_lwip}/src/api/sockets.c ${_lwip_gen}/sockets.c
  "#endif /* LWIP_SOCKET_OPEN_COUNT */\n\n#if LWIP_SOCKET_SELECT || LWIP_SOCKET_POLL\n#if LWIP_TCPIP_CORE_LOCKING"
  "#endif /* LWIP_SOCKET_OPEN_COUNT */\n\n/* A socket as allocated: the layer's own, then the bytes the application\n   has read that the stack has not been told of yet. */\nstruct halvio_sock {\n  struct lwip_sock sock;\n  size_t unannounced;\n};\n\nstatic void\nhalvio_tcp_recvd(struct lwip_sock *sock, size_t recvd)\n{\n  struct halvio_sock *own = (struct halvio_sock *)sock;\n  own->unannounced += recvd;\n  if (own->unannounced >= HALVIO_TCP_RECVD_STEP) {\n    netconn_tcp_recvd(sock->conn, own->unannounced);\n    own->unannounced = 0;\n  }\n}\n\n#if LWIP_SOCKET_SELECT || LWIP_SOCKET_POLL\n#if LWIP_TCPIP_CORE_LOCKING"
  "newsock = (struct lwip_sock*)mem_calloc(1, sizeof(struct lwip_sock));"
  "newsock = (struct lwip_sock*)mem_calloc(1, sizeof(struct halvio_sock));"
  "    netconn_tcp_recvd(sock->conn, (size_t)recvd);\n  }\n  sock_set_errno(sock, 0);\n  return recvd;"
  "    halvio_tcp_recvd(sock, (size_t)recvd);\n  }\n  sock_set_errno(sock, 0);\n  return recvd;")

# A segment that carries data and acknowledges nothing new leaves the count
# of duplicate acknowledgements as it is instead of clearing it. During a
# download every segment from the peer carries data, so the peer's pure
# duplicate acknowledgements (it lost one of our segments) always had a data
# segment between them: the count never reached 3, and a lost request waited
# for the retransmission time-out (1.5 s and more) instead of going again at
# once.
#
# A segment whose checksum the adapter has already checked (it carries
# HALVIO_PBUF_FLAG_TCP_CHECKED, lwipopts.h) is not checked a second time
# under the core lock.
_halvio_lwip_patched_copy(${_lwip}/src/core/tcp_in.c ${_lwip_gen}/tcp_in.c
  "      if (!found_dupack) {\n        pcb->dupacks = 0;\n      }"
  "      if (!found_dupack && tcplen == 0) {\n        pcb->dupacks = 0;\n      }"
  "  IF__NETIF_CHECKSUM_ENABLED(inp, NETIF_CHECKSUM_CHECK_TCP) {\n    /* Verify TCP checksum. */"
  "  if (!(p->flags & HALVIO_PBUF_FLAG_TCP_CHECKED)) {\n    /* Verify TCP checksum. */")

# Data of a TCP connection that arrives while the application has not yet
# taken the previous piece is chained onto that piece in the receive
# mailbox (up to what one buffer chain holds, 64 KiB) instead of being posted
# as a message of its own. While a download's reader is busy, up to 48
# segments move per mailbox message instead of one: the driver thread and
# the reader take the mailbox's lock and the socket layer's event lock that
# much less often. Nothing else changes: markers (closed, reset) are never
# merged, and the bytes the socket layer counts as received grow by the
# merged length as before. The added C is in lwip_config/recv_tcp_merge.inc.
_halvio_lwip_patched_copy(${_lwip}/src/api/api_msg.c ${_lwip_gen}/api_msg.c
  "static err_t\nrecv_tcp(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err)\n{"
  "#include \"recv_tcp_merge.inc\"\n\nstatic err_t\nrecv_tcp(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err)\n{\n  int merged;"
  "  if (sys_mbox_trypost(&conn->recvmbox, msg) != ERR_OK) {\n    /* don't deallocate p: it is presented to us later again from tcp_fasttmr! */"
  "  if (halvio_sys_mbox_trypost_merge(&conn->recvmbox, msg, halvio_recv_tcp_merge, &merged) != ERR_OK) {\n    /* don't deallocate p: it is presented to us later again from tcp_fasttmr! */"
  "    API_EVENT(conn, NETCONN_EVT_RCVPLUS, len);\n  }\n\n  return ERR_OK;"
  "    if (!merged) {\n      API_EVENT(conn, NETCONN_EVT_RCVPLUS, len);\n    }\n  }\n\n  return ERR_OK;")

set(_lwip_sources
  ${_lwip}/src/core/def.c ${_lwip}/src/core/inet_chksum.c ${_lwip}/src/core/init.c ${_lwip}/src/core/ip.c
  ${_lwip}/src/core/mem.c ${_lwip}/src/core/memp.c ${_lwip}/src/core/netif.c ${_lwip}/src/core/pbuf.c
  ${_lwip}/src/core/sys.c ${_lwip}/src/core/tcp.c ${_lwip_gen}/tcp_in.c ${_lwip}/src/core/tcp_out.c
  ${_lwip}/src/core/timeouts.c ${_lwip}/src/core/udp.c
  ${_lwip}/src/core/ipv4/etharp.c ${_lwip}/src/core/ipv4/icmp.c ${_lwip}/src/core/ipv4/ip4.c
  ${_lwip}/src/core/ipv4/ip4_addr.c ${_lwip}/src/core/ipv4/ip4_frag.c
  ${_lwip}/src/api/api_lib.c ${_lwip_gen}/api_msg.c ${_lwip}/src/api/err.c ${_lwip}/src/api/netbuf.c
  ${_lwip_gen}/sockets.c ${_lwip_gen}/tcpip.c
  ${_lwip}/src/netif/ethernet.c
  ${_lwip_gen}/sys_arch.c)

add_library(halvio_lwip STATIC ${_lwip_sources})
# lwipopts.h first: the port's include folder holds Debian's own.
target_include_directories(halvio_lwip SYSTEM PUBLIC
  ${HALVIO_LWIP_CONFIG_DIR} ${_lwip}/src/include ${_lwip}/port/include)
# The stack's files are Debian's: their warnings are not ours to fix. They
# get AddressSanitizer and UBSan (they see into the stack), but not
# ThreadSanitizer: instrumented, the stack reports races of its own (the POSIX
# port's protection counter is read outside its mutex, netconn flags are
# written on the stack's thread and read by the socket layer without a lock),
# none in our code. The stack's locks are pthread mutexes, which
# ThreadSanitizer sees either way.
target_compile_options(halvio_lwip PRIVATE -w)
set_target_properties(halvio_lwip PROPERTIES C_STANDARD 99 C_EXTENSIONS ON UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
if(HALVIO_SANITIZE STREQUAL "address")
  target_compile_options(halvio_lwip PRIVATE ${_halvio_sanitize_flags})
endif()
target_link_libraries(halvio_lwip PUBLIC Threads::Threads)
