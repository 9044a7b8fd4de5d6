# The exported calls, through the test client module, and the busy rule
# between them and user space.

nand_up
mk_nodes
env_create a=1 b=2 ab=3 x=foo=bar
env_load >/dev/null
check "the client module loads against the exported calls" "insmod = 0" "$(envt insmod /suite/ko/env_client.ko)"
P=/sys/module/env_client/parameters/cmd
call() { echo "$*" >$P; cat $P; }

while IFS='|' read -r desc cmd want; do
	check "$desc" "$want" "$(call "$cmd")"
done <<'T'
ReadEnv with ample room|readenv 100|ret=23 data=a=1\nb=2\nab=3\nx=foo=bar\n guard=ok
ReadEnv with a length shorter than the text|readenv 5|ret=5 data=a=1\nb guard=ok
ReadEnv with length 0|readenv 0|ret=0 data= guard=ok
ReadEnv with a negative length writes nothing|readenv -1|ret=-1 data= guard=ok
ReadEnvVar of b (not ab)|readvar b 16|ret=0 value=2 guard=ok
ReadEnvVar of a value holding =|readvar x 16|ret=0 value=foo=bar guard=ok
ReadEnvVar of a name found only inside a value|readvar foo 16|ret=0 value= guard=ok
ReadEnvVar of a missing name|readvar zz 16|ret=0 value= guard=ok
ReadEnvVar with a size equal to the value length|readvar x 7|ret=0 value= guard=ok
ReadEnvVar with one byte more|readvar x 8|ret=0 value=foo=bar guard=ok
ReadEnvVar with size 0 writes nothing|readvar a 0|ret=-1 value=<unterminated> guard=ok
WriteEnvVar sets a variable|writevar c=3|ret=0 text=same
ReadEnvVar sees it|readvar c 16|ret=0 value=3 guard=ok
WriteEnvVar replaces a variable, which moves to the end|writevar a=9|ret=0 text=same
ReadEnv shows the new order|readenv 100|ret=27 data=b=2\nab=3\nx=foo=bar\nc=3\na=9\n guard=ok
WriteEnvVar without = is refused|writevar nonsense|ret=-22 text=same
WriteEnvVar with name= deletes|writevar ab=|ret=0 text=same
WriteEnvVar with an empty text saves unchanged|writevar|ret=0 text=same
WriteEnvVar keeps a trailing newline in the value|writevar d=x\n|ret=0 text=same
ReadEnvVar returns it with the newline|readvar d 16|ret=0 value=x\n guard=ok
ReadEnv after all of it|readenv 100|ret=27 data=b=2\nx=foo=bar\nc=3\na=9\nd=x\n\n guard=ok
T
check "user space sees the changes" "$(printf 'b=2\nx=foo=bar\nc=3\na=9\nd=x\n\n_')" "$(cat /dev/env1; echo _)"

# Busy: user space holds a minor, every call gets -1 at once.
for m in 1 2 3; do
	mode=r; [ $m -ge 2 ] && mode=w
	rm -f /tmp/go /tmp/holder
	envt io /dev/env$m $mode hold:/tmp/go >/tmp/holder &
	while ! grep -q holding /tmp/holder 2>/dev/null; do sleep 0.05; done
	check "minor $m held: ReadEnv gets -1" "ret=-1 data= guard=ok" "$(call readenv 100)"
	check "minor $m held: ReadEnvVar gets -1 and an empty value" "ret=-1 value= guard=ok" "$(call readvar a 16)"
	check "minor $m held: WriteEnvVar gets -1" "ret=-1 text=same" "$(call writevar a=0)"
	touch /tmp/go
	wait
done
check "after the close the calls work again, a unchanged" "ret=0 value=9 guard=ok" "$(call readvar a 16)"

# Kernel caller and user space at the same time: the second one is
# refused, never queued, and nothing else goes wrong.
check "a thread of the client starts calling" "race started" "$(call race 300)"
: >/tmp/race
i=0
while [ $i -lt 150 ]; do
	envt io /dev/env1 r r:200 >>/tmp/race
	i=$((i + 1))
done
res=$(call racewait)
check "user opens racing the client only succeed or get EBUSY" "" "$(grep '^open' /tmp/race | grep -vE '^open = (0|-EBUSY)$')"
check "the client's calls only succeed or get -1" "other=0" "$(echo "$res" | grep -o 'other=[0-9]*')"
busy_user=$(grep -c '^open = -EBUSY' /tmp/race || true)
busy_kernel=$(echo "$res" | sed 's/.*busy=\([0-9]*\).*/\1/')
echo "    (user opens refused: $busy_user of 150; client calls refused: $busy_kernel of 300)"

check "env cannot be unloaded while the client uses it" "rmmod = -EAGAIN" "$(env_unload)"
check "the client unloads" "rmmod = 0" "$(envt rmmod env_client)"
check "then env unloads" "rmmod = 0" "$(env_unload)"
klog_sane "no kernel warnings"
