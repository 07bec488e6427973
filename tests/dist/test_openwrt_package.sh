# SPDX-License-Identifier: GPL-2.0-or-later
# The OpenWrt package's Makefile, read by GNU make as OpenWrt's build reads it, with small
# stand-ins for rules.mk, package.mk and cmake.mk: the includes in their order, the package's
# fields (its version the project's), and its install section run for real against this build
# installed for /usr, so that the package holds every file the init script and the UCI file
# name, at those paths, and its conffiles are among them. Building the package itself needs the
# OpenWrt SDK and is not done here.
source "$(dirname "$0")/lib.sh"
need make install

package=$QELD_SOURCE_DIR/dist/openwrt
init=$package/files/qeld.init
top=$DIST_TMP/top
mkdir -p "$top/include"
# OpenWrt's own definitions of the install commands (rules.mk).
cat >"$top/rules.mk" <<'MK'
RULES_MK:=1
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_BIN:=install -m0755
INSTALL_DIR:=install -d -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
MK
cat >"$top/include/package.mk" <<'MK'
$(if $(RULES_MK),,$(error package.mk before rules.mk))
$(if $(PKG_NAME),,$(error PKG_NAME is not set before package.mk))
PACKAGE_MK:=1
# The fields of the package as BuildPackage evaluates them, then its install and prepare steps.
define BuildPackage
$$(eval $$(Package/$(1)))
fields:
	@echo 'PKG_NAME=$$(PKG_NAME)'
	@echo 'PKG_VERSION=$$(PKG_VERSION)'
	@echo 'PKG_RELEASE=$$(PKG_RELEASE)'
	@echo 'PKG_LICENSE=$$(PKG_LICENSE)'
	@echo 'PKG_LICENSE_FILES=$$(PKG_LICENSE_FILES)'
	@echo 'DEPENDS=$$(DEPENDS)'
	@echo 'SECTION=$$(SECTION) CATEGORY=$$(CATEGORY) TITLE=$$(TITLE)'
	$$(info CONFFILES)$$(info $$(Package/$(1)/conffiles))$$(info END)
install:
	$$(call Package/$(1)/install,$$(DEST))
prepare:
	$$(Build/Prepare)
endef
MK
cat >"$top/include/cmake.mk" <<'MK'
$(if $(PACKAGE_MK),,$(error cmake.mk before package.mk))
CMAKE_MK:=1
MK

# The package folder as the SDK has it: a copy of dist/openwrt, the source in src/.
pkg=$DIST_TMP/package/qeld
mkdir -p "$pkg/src/dist"
cp -R "$package/." "$pkg/"
mk() { make -s -C "$pkg" TOPDIR="$top" "$@"; }

fields=$(mk fields) || fail "make fields: $fields"
field() { sed -n "s/^$1=//p" <<<"$fields"; }
version=$(sed -n 's/^project(qeld VERSION \([0-9.]*\) .*/\1/p' "$QELD_SOURCE_DIR/CMakeLists.txt")
[ "$(field PKG_NAME)" = qeld ] || fail "PKG_NAME: $(field PKG_NAME)"
[ -n "$version" ] && [ "$(field PKG_VERSION)" = "$version" ] ||
  fail "PKG_VERSION $(field PKG_VERSION) is not the project's version $version"
[[ $(field PKG_RELEASE) =~ ^[1-9][0-9]*$ ]] || fail "PKG_RELEASE: $(field PKG_RELEASE)"
[ "$(field PKG_LICENSE)" = GPL-2.0-or-later ] || fail "PKG_LICENSE: $(field PKG_LICENSE)"
[ "$(field PKG_LICENSE_FILES)" = COPYING ] && [ -f "$QELD_SOURCE_DIR/COPYING" ] ||
  fail "PKG_LICENSE_FILES: $(field PKG_LICENSE_FILES)"
grep -q 'SECTION=net CATEGORY=Network TITLE=.' <<<"$fields" || fail "section, category, title: $fields"
# The json-c and C++ runtimes, the netlink libraries of -b nft with the kernel's nftables
# modules it uses, and the programs the iptables backend runs (iptables-nft, ip6tables-nft
# where IPv6 is built).
for dep in +libjson-c +libstdcpp +libnftnl +libmnl +kmod-nft-nat +kmod-nft-reject +iptables-nft \
           +IPV6:ip6tables-nft +kmod-ipt-nat; do
  [[ " $(field DEPENDS) " == *" $dep "* ]] || fail "DEPENDS lacks $dep: $(field DEPENDS)"
done
conffiles=$(sed -n '/^CONFFILES$/,/^END$/p' <<<"$fields" | sed '1d;$d;/^$/d')
expect_same_lines "conffiles" "/etc/config/qeld
/etc/qeld/profiles.json" "$conffiles"

# Prepare copies the whole of src/, dot files too, into the build folder.
printf 'x\n' >"$pkg/src/.dot"
printf 'y\n' >"$pkg/src/dist/profiles.json"
mk prepare PKG_BUILD_DIR="$DIST_TMP/prepared" || fail "Build/Prepare"
[ -f "$DIST_TMP/prepared/.dot" ] && [ -f "$DIST_TMP/prepared/dist/profiles.json" ] ||
  fail "Build/Prepare did not copy src/: $(cd "$DIST_TMP/prepared" && find . | sort | paste -sd ' ')"

# The install section against this build installed for /usr, as cmake.mk installs it, and the
# source tree as the build folder.
DESTDIR=$DIST_TMP/staged cmake --install "$QELD_BUILD_DIR" --prefix /usr >"$DIST_TMP/install.log" 2>&1 ||
  { cat "$DIST_TMP/install.log" >&2; fail "cmake --install"; }
dest=$DIST_TMP/ipk
mk install DEST="$dest" PKG_INSTALL_DIR="$DIST_TMP/staged" PKG_BUILD_DIR="$QELD_SOURCE_DIR" ||
  fail "Package/qeld/install"
expect_same_lines "package files" "usr/sbin/qeld
usr/sbin/qelctl
usr/bin/qel-check
etc/init.d/qeld
etc/config/qeld
etc/qeld/profiles.json" "$(cd "$dest" && find . -type f | sed 's|^\./||')"

# Every path the init script names, and the profile file that the UCI file names, is in the
# package, and the programs and the init script are executable.
value_of() { sed -n "s/^$1=//p" "$init"; }
name=$(value_of NAME)
[ "$name" = qeld ] || fail "the init script's NAME is $name"
for path in "$(value_of PROG)" "$(value_of QELCTL)" "/etc/init.d/$name"; do
  [ -f "$dest$path" ] && [ "$(stat -c %a "$dest$path")" = 755 ] || fail "$path is not in the package, mode 755"
done
[ "$(value_of CONFIG_FILE)" = "/etc/config/$name" ] || fail "the init script reads $(value_of CONFIG_FILE)"
cmp -s "$dest/etc/init.d/qeld" "$init" || fail "the package's init script is not dist/openwrt/files/qeld.init"
cmp -s "$dest/etc/config/qeld" "$package/files/qeld.config" || fail "the package's /etc/config/qeld"
cmp -s "$dest/etc/qeld/profiles.json" "$QELD_SOURCE_DIR/dist/profiles.json" || fail "the package's profile file"
profiles=$(sed -n "s/^[[:space:]]*option profiles '\(.*\)'$/\1/p" "$package/files/qeld.config")
[ "$profiles" = "$(value_of DEFAULT_PROFILES)" ] && [ -f "$dest$profiles" ] ||
  fail "the UCI file's profile file $profiles (the init script's default $(value_of DEFAULT_PROFILES)) is not in the package"
while IFS= read -r file; do
  [ -f "$dest$file" ] || fail "conffile $file is not in the package"
done <<<"$conffiles"
echo "OpenWrt package: fields, conffiles and the install section as the init script expects"
