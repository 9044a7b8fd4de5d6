# Contention in the kernel: four user processes open the four minors in
# turn (reading minor 1 whole, saving through minors 2 and 3) while the
# test client module runs three kernel threads calling ReadEnv,
# ReadEnvVar and WriteEnvVar, all for a bounded time.  Checked afterwards:
#  - never two holders: no two user holds overlap (each measured from the
#    open's return to the close, so inside the real hold), and no
#    successful exported call lies wholly inside a user hold;
#  - every failed open is EBUSY (ENODEV on minor 0 while the device is
#    free), every write through a held open succeeds;
#  - every completed read is a stored environment: base=ok first, aN equal
#    to bN (written together in one bulk write), each value one that was
#    written, and all reads ordered as one sequence of saves (each counter
#    only grows);
#  - the final environment holds each writer's last successful value;
#  - no kernel warning (lockdep and the might-sleep checks on ARMv5).

SECS=${CONTEND_SECONDS:-15}
PROCS="1 2 3 4"
P=/sys/module/env_client/parameters/cmd
call() { echo "$*" >$P; cat $P; }

mtdram_up 512 128
mk_nodes
env_create base=ok
env_load >/dev/null
check "the client module loads" "insmod = 0" "$(envt insmod /suite/ko/env_client.ko)"
check "the client's threads start" "contend started" "$(call contend $((SECS * 1000)))"
for p in $PROCS; do envt contend $SECS $p >/tmp/contend.$p 2>&1 & done
wait
res=$(call contendwait)
echo "    client: $res"
i=0
: >/tmp/spans
while :; do
	s=$(call spans $i)
	[ -n "$s" ] || break
	printf '%s\n' "$s" >>/tmp/spans
	i=$(wc -l </tmp/spans)
done

check "the client's calls only succeed or get -1, their answers sane" "" \
	"$(echo "$res" | tr ';' '\n' | grep -E 'other=[1-9]|bad=[1-9]|not started')"
check "every failed user open is EBUSY (minor 0 free: ENODEV)" "" "$(cat /tmp/contend.* | grep '^E ')"
check "every write through a held open succeeds" "" "$(cat /tmp/contend.* | grep '^W ' | grep -v ' ok$')"

# Never two holders.  Holds of process p: "U start end"; successful calls of
# the client: "K start end".  Sorted by start, a user hold may not begin
# before the previous one ended, and a call may not lie inside one.
for p in $PROCS; do awk '$1 == "H" { print $2, $3, "U" }' /tmp/contend.$p; done >/tmp/holds
awk '{ print $1, $2, "K" }' /tmp/spans >>/tmp/holds
two=$(sort -n /tmp/holds | awk '
	$3 == "U" { if (ue != "" && $1 < ue) { print "user holds overlap:", us, ue, "and", $1, $2 }
		    if (ue == "" || $2 > ue) { us = $1; ue = $2 } }
	$3 == "K" { if (ue != "" && $1 >= us && $2 <= ue) print "a call", $1, $2, "inside the user hold", us, ue }' | head -n 5)
check "never two holders ($(grep -c U /tmp/holds) user holds, $(wc -l </tmp/spans) successful calls)" "" "$two"
doubles=$(printf '%s' "$two" | grep -c . || true)

# Every read a stored environment, all of them on one sequence of saves.
ok_of() { cat /tmp/contend.* | awk -v n=$1 '$1 == "W" && $2 == n && $4 == "ok" && $3 > m { m = $3 } END { print m + 0 }'; }
k=$(echo "$res" | sed -n 's/.*k=\([0-9]*\) .*/\1/p')
k=${k:-0}
{
	for p in $PROCS; do echo "s$p $(ok_of s$p)"; a=$(ok_of a$p); echo "a$p $a"; echo "b$p $a"; done
	echo "k $k"
} >/tmp/maxok
cat /tmp/contend.* | sed -n 's/^R //p' | sort -u >/tmp/reads
reads=$(cat /tmp/contend.* | grep -c '^R ' || true)
awk '
	NR == FNR { max[$1] = $2; next }
	{
		n = split($0, line, /\\n/); delete v; s = 0; err = ""; vec = ""
		if (line[1] != "base=ok") err = " not base=ok first"
		for (i = 1; i <= n; i++) {
			if (line[i] == "") continue
			e = index(line[i], "="); name = substr(line[i], 1, e - 1); val = substr(line[i], e + 1)
			if (name in v) err = err " " name " twice"
			v[name] = val
			if (name == "base") continue
			if (!(name in max)) err = err " " name " unknown"
			else if (val + 0 > max[name] + 0) err = err " " name "=" val " never saved"
			s += val; vec = vec " " name "=" val
		}
		for (name in v) if (name ~ /^a/ && v["b" substr(name, 2)] != v[name]) err = err " " name "!=b"
		if (err != "") print "read", $0 ":" err
		else print "V", s vec
	}' /tmp/maxok /tmp/reads >/tmp/reads.v
# Sorted by the sum of the counters, each read must be at or past the one
# before it in every counter (a missing one counts 0).
bad="$(grep -v '^V ' /tmp/reads.v | head -n 5; sed -n 's/^V //p' /tmp/reads.v | sort -n | awk '
	{
		delete cur
		for (i = 2; i <= NF; i++) { e = index($i, "="); cur[substr($i, 1, e - 1)] = substr($i, e + 1) + 0 }
		for (name in prev) if ((cur[name] + 0) < prev[name]) { print "reads not on one sequence of saves:", name, prev[name], "then", cur[name] + 0; exit }
		delete prev
		for (name in cur) prev[name] = cur[name]
	}')"
check "every read ($reads, $(wc -l </tmp/reads) distinct) is a stored environment, all on one sequence of saves" "" "$bad"

# The final environment: each writer's last successful save.
want="base=ok"
for p in $PROCS; do
	s=$(ok_of s$p) a=$(ok_of a$p)
	[ $s -gt 0 ] && want="$want s$p=$s"
	[ $a -gt 0 ] && want="$want a$p=$a b$p=$a"
done
[ "$k" -gt 0 ] && want="$want k=$k"
check "the final environment holds every writer's last saved value" "$(echo $want | tr ' ' '\n' | sort)" \
	"$(cat /dev/env1 | sort)"

busy=$(cat /tmp/contend.* | awk '$1 == "B" { for (i = 2; i <= 5; i++) b += $i } END { print b + 0 }')
holds=$(grep -c U /tmp/holds)
echo "FIGURES contention: $holds user holds, $(wc -l </tmp/spans) successful exported calls, $busy user opens refused EBUSY, $reads reads checked, $doubles double holders in ${SECS} s (4 processes, 3 kernel threads; $(uname -r), mtdram 4 x 128 KiB)"
check "the client unloads" "rmmod = 0" "$(envt rmmod env_client)"
klog_sane "no kernel warnings"
