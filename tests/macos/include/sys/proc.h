/* What the tests use of <sys/proc.h>, as Apple's SDK declares it: the zombie state of
 * proc_bsdinfo's pbi_status. */
#pragma once
#define SZOMB 5
