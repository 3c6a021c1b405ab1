#!/bin/sh
# Runs inside the freshly bootstrapped root (chroot) while a guest image is
# built. Everything here ends up in the cached base image, so it must not
# depend on the build of lumivor: the program, the library and the checks
# come in per run on a separate disk.
set -eu

echo lumivor-guest >/etc/hostname
printf '127.0.0.1\tlocalhost\n127.0.1.1\tlumivor-guest\n' >/etc/hosts
# The root file system is the whole of the first virtio disk, already mounted
# read-write by the kernel; nothing else is mounted from fstab.
printf '/dev/vda / ext4 rw,relatime 0 0\n' >/etc/fstab
systemd-machine-id-setup >/dev/null

# Periodic jobs would only compete with the checks for the emulated CPUs.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
            e2scrub_all.timer fstrim.timer man-db.timer \
            systemd-tmpfiles-clean.timer getty@tty1.service; do
    ln -sf /dev/null "/etc/systemd/system/$unit"
done

# The daemons installed for the checks start only when a check starts them.
for unit in apache2.service apache-htcacheclean.service \
            prometheus-node-exporter.service prometheus-node-exporter-apt.timer \
            prometheus-node-exporter-ipmitool-sensor.timer \
            prometheus-node-exporter-mellanox-hca-temp.timer \
            prometheus-node-exporter-nvme.timer \
            prometheus-node-exporter-smartmon.timer; do
    systemctl disable "$unit" >/dev/null 2>&1 || true
done

# The runner: starts the payload of the second disk once the system is up,
# hands back the results on the third disk and powers the guest off.
install -m 0755 /tmp/lumivor-image/lumivor-guest-run /usr/local/sbin/lumivor-guest-run
install -m 0644 /tmp/lumivor-image/lumivor-guest.service /etc/systemd/system/lumivor-guest.service
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /etc/systemd/system/lumivor-guest.service \
       /etc/systemd/system/multi-user.target.wants/lumivor-guest.service

# Root may log in on the serial console without a password; only used when
# somebody boots the image by hand to look around.
passwd -d root >/dev/null

apt-get clean
rm -rf /var/lib/apt/lists/* /var/cache/debconf/*-old /var/log/*.log
