# The checks' own test: loads the faulty module named env (see faulty.c)
# and leaves it loaded; the checks after the scenario must report each of
# its faults.
r=$(envt insmod /suite/selftest/env.ko)
echo "selftest: $r"
