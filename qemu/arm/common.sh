# Shared settings of the ARM guest scripts (sourced).
# ARM_ROOT: repository root; ARM_BUILD: the repository's build folder;
# ARM_CACHE: the copy kept outside the repository, reused by fresh clones.

ARM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ARM_HERE="$ARM_ROOT/qemu/arm"
ARM_BUILD="${ARM_BUILD:-$ARM_ROOT/build}"
ARM_CACHE="${ARM_CACHE:-/var/cache/env-arm-kernel}"
ARM_CROSS=arm-linux-gnueabi-
ARM_QEMU_MEM=256M

# Bump when the way the kernel is built changes in a way the inputs
# below do not show.
ARM_KERNEL_RECIPE=1

# The key of the kernel build: the configuration fragments, the source
# and compiler versions, the recipe.
arm_kernel_key() {
	{
		echo "recipe $ARM_KERNEL_RECIPE"
		dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1 gcc-arm-linux-gnueabi 2>/dev/null
		${ARM_CROSS}gcc --version 2>/dev/null | head -1
		cat "$ARM_HERE/kernel.config" "$ARM_HERE/debug.config"
	} | sha256sum | cut -c1-16
}

arm_kernel_dir() { echo "$ARM_BUILD/arm-kernel-$(arm_kernel_key)"; }
