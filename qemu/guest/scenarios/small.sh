# Partitions of one and two blocks on the large-block NAND chips (nand4k,
# nand512k): mtd1 as nandsim's parts=4,1 or 4,2.  Two good blocks keep the
# last good copy through every save: each save goes to the other block.
# One good block (a one-block partition, or two blocks with one bad) is
# the limit the README states: every save erases and rewrites the only
# copy, so the saves work and a load gives the last one whole, but a
# failed save can leave no copy.  A partition with no good block takes no
# copy: every open refused, nothing written.

SMALL_ARGS=$(echo "$NAND_ARGS" | sed 's/ parts=[^ ]*//')

# small_up BLOCKS [nandsim parameters]: mtd1 of BLOCKS blocks.
small_up() {
	n=$1
	shift
	kmod_load nandsim $SMALL_ARGS parts=4,$n "$@" >/dev/null 2>&1 || { echo "nandsim failed to load"; return 1; }
	mtd_info
}

# saves CASE FIRST N BLOCKS...: N saves of fresh values from FIRST on
# through minor 2, each followed by a fresh load compared on the whole
# list, and the block each went to (from the module's log at level 1)
# compared with BLOCKS... in turn; the block the save did not write still
# holds the previous list when there is another good block.
saves() {
	name=$1 i=$2 n=$3
	shift 3
	lost=0 where= kept=0
	end=$((i + n))
	while [ $i -lt $end ]; do
		prev=$(cat /dev/env1)
		k=$((i % 3))
		want=$(printf '%s\n' "$prev" | grep -v "^v$k=")
		want=$(printf '%s\nv%s=%s' "$want" $k $i)
		klog_mark
		setdbg 1
		echo "v$k=$i" >/dev/env2
		setdbg 0
		b=$(klog | sed -n 's/^save_env: saving environment to block \([0-9]*\) \.\.\.$/\1/p')
		where="$where${where:+ }$b"
		[ "$(cat /dev/env1)" = "$want" ] || lost=$((lost + 1))
		if [ "$OTHER" = 1 ] && [ -n "$b" ]; then
			[ "$(show_block $((1 - b)) | tail -n +2 | sed 's/^ //')" = "$prev" ] || kept=$((kept + 1))
		fi
		i=$((i + 1))
	done
	check "$name: $n saves, every load the whole list of the last one" "0" "$lost"
	check "$name:   the blocks they went to" "$*" "$where"
	[ "$OTHER" = 1 ] && check "$name:   the other block kept the previous list every time" "0" "$kept"
}

mk_nodes

# ---- one block ----
small_up 1
check "one block: mtd1 is one erase block" "1" "$NBLOCKS"
env_create a=1
klog_mark
check "one block: the load is taken" "insmod = 0" "$(env_load debug_level=1)"
check "  the environment uses 1 block" "env_init: environment uses 1 blocks" "$(klog | grep 'environment uses')"
setdbg 0
OTHER=0
saves "one block" 1 4 0 0 0 0
check "  block 0 holds the last save" "crc=ok seq=4" "$(show_block 0 | head -n 1 | cut -d' ' -f1-2)"
before=$(cat /dev/env1)
env_unload >/dev/null
env_load >/dev/null
check "  the list persists across a reload" "$before" "$(cat /dev/env1)"
env_unload >/dev/null
rmmod nandsim

# ---- one block, bad: no good block ----
small_up 1 badblocks=4
erase_all
klog_mark
check "one bad block: the load is taken" "insmod = 0" "$(env_load)"
check "  every open refused with EINVAL (no copy)" "open = -EINVAL" "$(envt io /dev/env2 w | head -n 1)"
check "  logged" "read_env: couldn't determine environment block" "$(klog | grep determine)"
env_unload >/dev/null
rmmod nandsim

# ---- two blocks ----
small_up 2
check "two blocks: mtd1 is two erase blocks" "2" "$NBLOCKS"
env_create a=1
env_load >/dev/null
OTHER=1
saves "two blocks" 1 5 1 0 1 0 1
env_unload >/dev/null
rmmod nandsim

# ---- two blocks, block 1 bad: one good block ----
small_up 2 badblocks=5
env_create a=1
env_load >/dev/null
OTHER=0
saves "two blocks, block 1 bad" 1 3 0 0 0
env_unload >/dev/null
rmmod nandsim

klog_sane "no kernel warnings"
