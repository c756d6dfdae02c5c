#!/usr/bin/env bash
# Fails when a source reaches up the layer stack or includes an OS or toolkit header
# outside the platform implementations and the shells. Layers, bottom up:
#   base < platform < net < server < accounts < core < game < mods < session, update < app < shell
# A folder may include its own layer and any layer below it.
set -u
src="${1:?source folder}"
rank() {
  case "$1" in
    base) echo 0 ;; platform) echo 1 ;; net) echo 2 ;; server) echo 3 ;; accounts) echo 4 ;;
    core) echo 5 ;; game) echo 6 ;; mods) echo 7 ;; session|update) echo 8 ;; app) echo 9 ;;
    shell) echo 10 ;; *) echo -1 ;;
  esac
}
os_headers='^(unistd|fcntl|dirent|dlfcn|signal|poll|pwd|grp|spawn|termios|pthread|windows|winsock2|ws2tcpip|ncrypt|bcrypt|wincrypt|winreg|winbase|winerror|winternl|tlhelp32|shlobj|shellapi|shlwapi|knownfolders|objbase|combaseapi|psapi|processthreadsapi|fileapi|handleapi|synchapi|namedpipeapi|jobapi2|io|direct|glib|glib-unix|gio/[a-z]+|libsoup/.*|gtk/.*|gdk/.*|gdk-pixbuf/.*|webkit2/.*|libayatana-appindicator/.*|sys/.*|netinet/.*|arpa/.*|linux/.*)\.h$'
bad=0
while IFS= read -r -d '' f; do
  rel="${f#"$src"/}"
  layer="${rel%%/*}"
  case "$rel" in platform/linux/*|platform/windows/*|shell/*) impl=1 ;; *) impl=0 ;; esac
  mine=$(rank "$layer")
  while IFS= read -r line; do
    if [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      h="${BASH_REMATCH[1]}"
      if [ "$impl" = 0 ] && [[ "$h" =~ $os_headers ]]; then
        echo "$rel: OS or toolkit header <$h> outside the platform implementation"; bad=1
      fi
    elif [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_]+)/ ]]; then
      other="${BASH_REMATCH[1]}"
      theirs=$(rank "$other")
      [ "$theirs" -lt 0 ] && continue
      if [ "$theirs" -gt "$mine" ] || { [ "$theirs" -eq "$mine" ] && [ "$other" != "$layer" ]; }; then
        echo "$rel: includes \"$other/…\" from a layer above or beside it"; bad=1
      fi
      if [ "$other" = shell ] && [ "$layer" != shell ]; then echo "$rel: includes a shell"; bad=1; fi
      if [[ "$line" =~ \"platform/(linux|windows)/ ]] && [ "$impl" = 0 ]; then
        echo "$rel: includes a platform implementation directly"; bad=1
      fi
    fi
  done < "$f"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
exit $bad
