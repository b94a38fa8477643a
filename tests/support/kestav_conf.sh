# Sourced by the shell tests that write /tmp/kestav.conf (run them under
# `flock /tmp/kestav.conf.test-lock`).
#     take_kestav_conf WORK   moves a present /tmp/kestav.conf aside into WORK
#     give_back_kestav_conf   removes the test's file and puts that one back
kestav_conf=/tmp/kestav.conf
kestav_conf_saved=
take_kestav_conf() {
  if [[ -e $kestav_conf || -L $kestav_conf ]]; then
    kestav_conf_saved=$1/saved.conf
    mv "$kestav_conf" "$kestav_conf_saved"
  fi
}
give_back_kestav_conf() {
  rm -f "$kestav_conf"
  if [[ -n $kestav_conf_saved ]]; then mv "$kestav_conf_saved" "$kestav_conf"; fi
}
