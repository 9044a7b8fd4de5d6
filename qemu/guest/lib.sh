# Shared helpers of the guest-side scenarios (busybox sh).
#
# Layout in the initramfs:
#   /suite/lib.sh, /suite/scenarios/*.sh   these scripts
#   /suite/bin/envt                        the helper (qemu/tools/envt.c)
#   /suite/bin/envctl                      the board tool (tools/envctl), if built
#   /suite/bin/env-mknodes                 the node script (platform/linux)
#   /suite/ko/env.ko, env_client.ko, env_blocker.ko
#   /suite/kmod/<name>.deps                kernel modules to insmod, in order
#   /suite/mtd-utils                       present when the peer tools are in
#
# A scenario prints one line per case: "PASS <scenario>: <case>" or
# "FAIL <scenario>: <case>", details of a failure on lines that start with
# four blanks.

PATH=/suite/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Default log level of a printk without a level marker.
DEFLVL=$(awk '{ print $2 }' /proc/sys/kernel/printk)

pass() { echo "PASS $SCEN: $*"; }
fail() { echo "FAIL $SCEN: $*"; }

# Prints a block of text as failure detail.
detail() { sed 's/^/    | /'; }

# check CASE EXPECTED ACTUAL
check() {
	if [ "$2" = "$3" ]; then
		pass "$1"
	else
		fail "$1"
		echo "    expected:"
		printf '%s\n' "$2" | detail
		echo "    actual:"
		printf '%s\n' "$3" | detail
	fi
}

# check_match CASE EXTENDED-REGEX ACTUAL
check_match() {
	if printf '%s\n' "$3" | grep -qE -- "$2"; then
		pass "$1"
	else
		fail "$1"
		echo "    expected to match: $2"
		printf '%s\n' "$3" | detail
	fi
}

# ---- kernel modules ---------------------------------------------------

kmod_load() {
	name=$1
	shift
	for ko in $(cat /suite/kmod/$name.deps); do
		base=$(basename $ko .ko)
		base=$(echo $base | tr - _)
		if ! grep -q "^$base " /proc/modules; then
			if [ "$base" = "$name" ]; then
				insmod /suite/kmod/$(basename $ko) "$@" || return 1
			else
				insmod /suite/kmod/$(basename $ko) || return 1
			fi
		fi
	done
}

kmod_unload() { rmmod "$1"; }

# env_load [PARAMETERS]: insmod env.ko (with the medium's mtd= where
# PARAMETERS name no device); devtmpfs makes the nodes, and
# env-mknodes -n after a successful load makes any that are missing, as
# the modprobe hook does on a board.
env_load() {
	case " $* " in
	*" mtd="*) r=$(envt insmod /suite/ko/env.ko "$*") ;;
	*) r=$(envt insmod /suite/ko/env.ko "$*${MTDARG:+ $MTDARG}") ;;
	esac
	echo "$r"
	if [ "$r" = "insmod = 0" ]; then
		env-mknodes -n || echo "env-mknodes failed"
	fi
}
env_unload() { envt rmmod env; }

# ---- flash --------------------------------------------------------------

# The medium the row keeps the environment on (envmedium= on the kernel
# command line, qemu/targets.txt's last column): nand_up makes its MTD
# device and sets what the scenarios use:
#   MTDN    the device's name in /dev and /sys/class/mtd (mtd1 on nandsim)
#   MTDDRV  the module that makes it (nandsim, block2mtd)
#   MTDARG  the mtd= parameter env_load adds where a scenario names none
#           (empty where the module's default, device 1, is the one)
#   ES, MTDSIZE, MTDTYPE, MTDNAME, NBLOCKS   its geometry (mtd_info)
MEDIUM=nandsim
for arg in $(cat /proc/cmdline); do
	case $arg in envmedium=*) MEDIUM=${arg#envmedium=} ;; esac
done
MTDN=mtd1
MTDDRV=nandsim
MTDARG=

# nand_up [extra nandsim parameters]: the medium's MTD device.
#
# nandsim: 32 blocks of 128 KiB, 2 KiB pages; mtd0 = 4 blocks, mtd1 = 12
# blocks (the environment), mtd2 = the rest.  badblocks= counts in blocks
# of the whole chip: mtd1 block n is n + 4.
#
# block2mtd-DISK-SIZEk: block2mtd over /dev/DISK (a virtio disk the host
# made, or a partition of it, written through) with an erase size of SIZE
# KiB; its device is the only MTD device (mtd0), named by mtd= (and in
# /etc/modprobe.d, as a board names it).  nandsim's parameters mean
# nothing there.
#
# nand4k, nand512k: nandsim's layout on a chip of 4 KiB pages and 256 KiB
# blocks, or 4 KiB pages and 512 KiB blocks (the fourth ID byte gives the
# page, spare and block sizes); mtd1 is 12 blocks again.
#
# mtdram64k: mtdram of 12 blocks of 64 KiB (an SPI NOR's sectors) as mtd1,
# behind a whole nandsim chip as mtd0; nandsim's parameters go to that
# chip.
#
# gluebi: a UBI volume through gluebi.  The nandsim chip of 2 KiB pages
# and 32 blocks of 128 KiB is mtd0 (4 blocks) and mtd1 (28 blocks, attached
# to UBI with ubiattach, its volume headers in the second page, -O 2048,
# as on a NAND without sub-pages); ubimkvol makes the volume "u-boot-env"
# of 12 logical blocks of 126,976 bytes (two pages less than a block), and
# gluebi's MTD device of it (mtd2) is named by mtd=.  nandsim's parameters go to the chip: UBI keeps its
# bad blocks out of the volume.
case $MEDIUM in
nand4k) NAND_ARGS="id_bytes=0xec,0xa1,0x00,0x26 overridesize=5 parts=4,12" ;;
nand512k) NAND_ARGS="id_bytes=0xec,0xa1,0x00,0x36 overridesize=5 parts=4,12" ;;
*) NAND_ARGS="id_bytes=0xec,0xa1,0x00,0x15 overridesize=5 parts=4,12" ;;
esac
UBI_VOLUME=u-boot-env
nand_up() {
	case $MEDIUM in
	nandsim|nand4k|nand512k)
		kmod_load nandsim $NAND_ARGS "$@" >/dev/null 2>&1 || { echo "nandsim failed to load"; return 1; } ;;
	mtdram64k)
		kmod_load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=2 "$@" >/dev/null 2>&1 || { echo "nandsim failed to load"; return 1; }
		kmod_load mtdram total_size=768 erase_size=64 >/dev/null 2>&1 || { echo "mtdram failed to load"; return 1; }
		MTDDRV=mtdram ;;
	gluebi)
		ubi_up "$@" || return 1 ;;
	block2mtd-*)
		b2m_up || return 1 ;;
	*)
		echo "no medium $MEDIUM"; return 1 ;;
	esac
	mtd_info
}
nand_down() {
	case $MEDIUM in
	nandsim|nand4k|nand512k) rmmod nandsim ;;
	mtdram64k) rmmod mtdram; rmmod nandsim ;;
	gluebi) ubidetach -m 1 >/dev/null; rmmod gluebi; rmmod ubi; rmmod nandsim ;;
	block2mtd-*) rmmod block2mtd ;;
	esac
}

# ubi_up [nandsim parameters]: the gluebi medium (see nand_up).  UBI keeps
# what it wrote across a detach and attach (and gluebi's device with it),
# as long as nandsim stays loaded; a fresh nandsim is a fresh chip.
ubi_up() {
	kmod_load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=5 parts=4 "$@" >/dev/null 2>&1 || { echo "nandsim failed to load"; return 1; }
	kmod_load gluebi >/dev/null 2>&1 || { echo "ubi or gluebi failed to load"; return 1; }
	ubiattach -m 1 -d 0 -O 2048 >/dev/null || { echo "ubiattach failed"; return 1; }
	[ -e /sys/class/ubi/ubi0_0 ] || ubimkvol /dev/ubi0 -N $UBI_VOLUME -S 12 >/dev/null || { echo "ubimkvol failed"; return 1; }
	MTDN=
	for d in /sys/class/mtd/mtd*; do
		case $d in *ro) continue ;; esac
		[ "$(cat $d/name)" = $UBI_VOLUME ] && MTDN=${d##*/}
	done
	[ -n "$MTDN" ] || { echo "gluebi made no device for the volume"; return 1; }
	MTDDRV=gluebi
	MTDARG=mtd=$UBI_VOLUME
	mkdir -p /etc/modprobe.d
	echo "options env $MTDARG" >/etc/modprobe.d/env-medium.conf
}

# b2m_up: block2mtd over the disk the medium's name gives (see nand_up).
b2m_up() {
	b2m=${MEDIUM#block2mtd-}
	B2M_DEV=/dev/${b2m%-*}
	b2m=${b2m##*-}
	B2M_ES=${b2m%k}
	{ kmod_load virtio_pci && kmod_load virtio_blk; } >/dev/null 2>&1 || { echo "virtio_blk failed to load"; return 1; }
	n=0
	while [ ! -b $B2M_DEV ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
	[ -b $B2M_DEV ] || { echo "no $B2M_DEV"; return 1; }
	kmod_load block2mtd "block2mtd=$B2M_DEV,${B2M_ES}KiB" >/dev/null 2>&1 || { echo "block2mtd failed to load"; return 1; }
	MTDN=
	for d in /sys/class/mtd/mtd*; do
		case $d in *ro) continue ;; esac
		case $(cat $d/name) in *$B2M_DEV) MTDN=${d##*/} ;; esac
	done
	[ -n "$MTDN" ] || { echo "block2mtd made no device for $B2M_DEV"; return 1; }
	MTDDRV=block2mtd
	MTDARG="mtd=\"$(cat /sys/class/mtd/$MTDN/name)\""
	mkdir -p /etc/modprobe.d
	echo "options env $MTDARG" >/etc/modprobe.d/env-medium.conf
}

# mtdram_up TOTAL_KIB ERASE_KIB: needs an mtd0 first, so a whole nandsim
# chip takes that place.
mtdram_up() {
	kmod_load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=2 >/dev/null 2>&1 || return 1
	kmod_load mtdram total_size=$1 erase_size=$2 >/dev/null 2>&1 || return 1
	mtd_info
}
mtdram_down() { rmmod mtdram; rmmod nandsim; }

mtd_info() {
	ES=$(cat /sys/class/mtd/$MTDN/erasesize)
	MTDSIZE=$(cat /sys/class/mtd/$MTDN/size)
	MTDTYPE=$(cat /sys/class/mtd/$MTDN/type)
	MTDNAME=$(cat /sys/class/mtd/$MTDN/name)
	NBLOCKS=$((MTDSIZE / ES))
}

have_mtd_utils() { [ -e /suite/mtd-utils ]; }

# erase_all: every block of the medium's device erased (bad ones are left alone).
erase_all() {
	if have_mtd_utils; then
		flash_erase -q /dev/$MTDN 0 0 2>/dev/null || true
	else
		b=0
		while [ $b -lt $NBLOCKS ]; do erase_block $b; b=$((b + 1)); done
	fi
}

erase_block() {
	if have_mtd_utils; then
		flash_erase -q /dev/$MTDN $(($1 * ES)) 1 2>/dev/null || true
	else
		envt erase /dev/$MTDN $(($1 * ES)) $ES
	fi
}

# put_image BLOCK SEQ [-c] ENTRY...: erase BLOCK, then write an image there.
put_image() {
	blk=$1
	shift
	envt mkimg /tmp/put.img "$@" || return 1
	put_file $blk /tmp/put.img
}

# put_file BLOCK FILE: erase BLOCK and write FILE (16 KiB) at its start.
# dd goes in 2 KiB steps: every medium's erase size is a multiple of 2 KiB,
# not always of 16 KiB (a UBI volume's 126,976 or 129,024 bytes).
put_file() {
	erase_block $1
	if have_mtd_utils && [ "$MTDTYPE" = nand ]; then
		nandwrite -q -p -s $(($1 * ES)) /dev/$MTDN $2
	else
		dd if=$2 of=/dev/$MTDN bs=2048 seek=$(($1 * ES / 2048)) conv=notrunc 2>/dev/null
	fi
}

# get_block BLOCK FILE: the first 16 KiB of BLOCK into FILE.
get_block() {
	if have_mtd_utils && [ "$MTDTYPE" = nand ]; then
		nanddump -q --bb=dumpbad -s $(($1 * ES)) -l 16384 -f $2 /dev/$MTDN
	else
		dd if=/dev/$MTDN of=$2 bs=2048 skip=$(($1 * ES / 2048)) count=8 2>/dev/null
	fi
}

show_block() { get_block $1 /tmp/show.img && envt show /tmp/show.img; }

# ---- device nodes -------------------------------------------------------

# The scenarios name the minors by number: /dev/env0 to /dev/env3 are
# the module's nodes (made at every load, see env_load) under the names
# env0, env1 = env, env2 = env-set, env3 = env-bulk; /dev/env4 is a minor
# the module does not register.
mk_nodes() {
	ln -sfn env /dev/env1
	ln -sfn env-set /dev/env2
	ln -sfn env-bulk /dev/env3
	[ -e /dev/env4 ] || mknod /dev/env4 c 67 4
}

setdbg() { echo "$1" > /sys/module/env/parameters/debug_level; }

# ---- kernel log ---------------------------------------------------------

klog_mark() { dmesg -r -c >> /tmp/klog.all; }

# The kernel log since the last mark, one record per line, at the default
# level only (every line of the module is; the rest of the kernel speaks at
# its own levels), with that level's marker removed, pointers replaced by
# PTR, and the module loader's own "env: ..." notes left out.  A pointer is
# hex, or the placeholder printed before the kernel's random numbers are
# ready: "(____ptrval____)" on 64-bit kernels, "(ptrval)" on 32-bit ones.
PTR_RE='([0-9a-f]+|\(____ptrval____\)|\(ptrval\))'
klog() { dmesg -r | klog_lines; }
# The kernel log of the whole boot so far, as klog shows it.
klog_boot() { { cat /tmp/klog.all 2>/dev/null; dmesg -r; } | klog_lines; }
klog_lines() {
	grep "^<$DEFLVL>" | sed -E \
		-e "s/^<$DEFLVL>//" \
		-e "s/\\($PTR_RE,$PTR_RE\\) minor=/(PTR,PTR) minor=/" \
		-e "s/ buf $PTR_RE, buflen / buf PTR, buflen /" \
		-e "s/ buf $PTR_RE len / buf PTR len /" \
		-e "s/copying $PTR_RE --> $PTR_RE/copying PTR --> PTR/" \
		-e "s/ at (dst )?$PTR_RE\$/ at \\1PTR/" |
		grep -vE '^(<[0-9]>)?env(_client|_blocker)?: (loading out-of-tree|module verification failed)'
}

# mismatches FIRST LAST: the level-0 lines a load logs for erased blocks
# FIRST to LAST.
mismatches() {
	[ -n "${FFCRC:-}" ] || FFCRC=$(envt crcfill 0xff 16379)
	b=$1
	while [ $b -le $2 ]; do
		echo "read_env: blk $b CRC MISMATCH calc: $FFCRC device: FFFFFFFF"
		b=$((b + 1))
	done
}

# klog_check CASE <<EOF ... EOF: the log since the mark equals the text.
klog_check() {
	check "$1" "$(cat)" "$(klog)"
}

# No oops, warning, BUG or leak report anywhere in this boot's log (a
# kmemleak report says "N new suspected memory leaks").
klog_sane() {
	bad=$( (cat /tmp/klog.all 2>/dev/null; dmesg -r) |
		grep -E 'BUG|WARNING|Oops|Call Trace|general protection|suspected memory leak|UBSAN|KASAN' || true)
	check "$1" "" "$bad"
}

# ---- envctl, the board's tool -----------------------------------------

have_envctl() { [ -x /suite/bin/envctl ]; }

# env_create ENTRY...: the medium's device as a board is provisioned: a
# first copy (sequence 0) holding ENTRY... in the first good block, every
# other good block erased; made by envctl create, also while env.ko is
# loaded and holds it (--force-device: the scenarios provision between uses, with
# no node open).  Without envctl the peer tools do the same on a partition
# without bad blocks.
env_create() {
	printf '%s\n' "$@" >/tmp/create.env
	if have_envctl; then
		envctl --device /dev/$MTDN --force-device create --force --from /tmp/create.env
	else
		erase_all
		put_image 0 0 "$@"
	fi
}
