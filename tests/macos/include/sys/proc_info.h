/* What the tests use of <sys/proc_info.h>, declared as Apple's SDK declares it: the members the
 * tests read keep Apple's names and types; the structures' other members are left out, which a
 * syntax-only check never notices. */
#pragma once
#include <stdint.h>
#include <sys/types.h>

/* Passed as proc_listpids's type, so the listing keeps only the children of the process named by
   typeinfo. */
#define PROC_PPID_ONLY 6

#define MAXCOMLEN 16
/* Filled by proc_pidinfo with the PROC_PIDTBSDINFO flavor; the caller passes this struct and its
   size as buffer and buffersize. */
struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
  uint32_t rfu_1;
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];
  uint32_t pbi_nfiles;
  uint32_t pbi_pgid;
  uint32_t pbi_pjobc;
  uint32_t e_tdev;
  uint32_t e_tpgid;
  int32_t pbi_nice;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};
#define PROC_PIDTBSDINFO 3

struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};
/* With this flavor proc_pidinfo fills an array of proc_fdinfo, one per open descriptor; a
   proc_fdtype equal to PROX_FDTYPE_SOCKET marks the ones worth a proc_pidfdinfo call. */
#define PROC_PIDLISTFDS 1
#define PROX_FDTYPE_SOCKET 2

struct in_sockinfo {
  int insi_fport;
  int insi_lport;
  uint64_t insi_gencnt;
  uint32_t insi_flags;
  uint32_t insi_flow;
  uint8_t insi_vflag;
  uint8_t insi_ip_ttl;
  uint32_t rfu_1;
};

#define TSI_T_NTIMERS 4
struct tcp_sockinfo {
  struct in_sockinfo tcpsi_ini;
  int tcpsi_state;
  int tcpsi_timer[TSI_T_NTIMERS];
  int tcpsi_mss;
  uint32_t tcpsi_flags;
  uint32_t rfu_1;
  uint64_t tcpsi_tp;
};
/* Compared with tcpsi_state to tell a listening socket. */
#define TSI_S_LISTEN 1

enum {
  SOCKINFO_GENERIC = 0,
  SOCKINFO_IN = 1,
  SOCKINFO_TCP = 2,
  SOCKINFO_UN = 3,
  SOCKINFO_NDRV = 4,
  SOCKINFO_KERN_EVENT = 5,
  SOCKINFO_KERN_CONTROL = 6,
  SOCKINFO_VSOCK = 7,
};

struct socket_info {
  uint64_t soi_so;
  uint64_t soi_pcb;
  int soi_type;
  int soi_protocol;
  int soi_family;
  short soi_options;
  short soi_linger;
  short soi_state;
  short soi_qlen;
  short soi_incqlen;
  short soi_qlimit;
  short soi_timeo;
  u_short soi_error;
  uint32_t soi_oobmark;
  /* Holds one of the SOCKINFO_ values; with SOCKINFO_TCP the pri_tcp member of soi_proto is the
     one in use. */
  int soi_kind;
  uint32_t rfu_1;
  union {
    struct in_sockinfo pri_in;
    struct tcp_sockinfo pri_tcp;
  } soi_proto;
};

struct proc_fileinfo {
  uint32_t fi_openflags;
  uint32_t fi_status;
  off_t fi_offset;
  int32_t fi_type;
  uint32_t fi_guardflags;
};

struct socket_fdinfo {
  struct proc_fileinfo pfi;
  struct socket_info psi;
};
/* Shares its value with PROC_PIDTBSDINFO without clash, since this flavor goes to proc_pidfdinfo,
   not proc_pidinfo. */
#define PROC_PIDFDSOCKETINFO 3
