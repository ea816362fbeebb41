# Bash completion for tandra-cli: its commands, the options of each, the rule
# names of --rule, folders and files where an option takes one, and the names
# of the named settings (as `tandra-cli settings list` gives them, from the
# INI file of --ini when the line has one), and the dated folders of versions
# of the target that --target names.

# Sets COMPREPLY to the words of $1 (one per line) that start with $2.
_tandra_cli_offer() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$1" -- "$2"))
}

# Sets COMPREPLY to the setting names of $1 that start with $2, quoted for
# the shell (a name may hold blanks).
_tandra_cli_offer_names() {
  _tandra_cli_offer "$1" "$2"
  local i
  for i in "${!COMPREPLY[@]}"; do
    COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}")
  done
}

# The dated folders of versions: program, target, folder of versions (or "").
_tandra_cli_dated() {
  [[ -n $2 ]] || return
  if [[ -n $3 ]]; then
    "$1" versions list --target "$2" --backup-dir "$3" 2>/dev/null | sed 's/  .*//'
  else
    "$1" versions list --target "$2" 2>/dev/null | sed 's/  .*//'
  fi
}

# The names of the named settings: program, INI file (or "").
_tandra_cli_settings() {
  if [[ -n $2 ]]; then
    "$1" settings list --ini "$2" 2>/dev/null
  else
    "$1" settings list 2>/dev/null
  fi
}

_tandra_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]}
  # Options that take a value: the value is never taken for a command.
  local valued=" --source --target --plan --include --exclude --dir-include --dir-exclude --rule --since --modify-window --setting --ini --deploy --jobs --backup-dir --keep-versions --max-delete --rsync "
  local command="" sub="" ini="" target="" versions="" positional=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $valued == *" $word "* ]]; then
      [[ $word == --ini ]] && ini=${COMP_WORDS[i + 1]}
      [[ $word == --target ]] && target=${COMP_WORDS[i + 1]}
      [[ $word == --backup-dir ]] && versions=${COMP_WORDS[i + 1]}
      ((i++))
    elif [[ $word != -* ]]; then
      if [[ -z $command ]]; then
        command=$word
      elif [[ ($command == settings || $command == versions || $command == plan) && -z $sub ]]; then
        sub=$word
      else
        ((positional++))
      fi
    fi
  done

  COMPREPLY=()
  case $prev in
    --source | --target | --plan | --deploy | --backup-dir)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --ini)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --rule)
      _tandra_cli_offer $'older\nnewer\ndifferent\nalways' "$cur"
      return
      ;;
    --setting)
      _tandra_cli_offer_names "$(_tandra_cli_settings "$program" "$ini")" "$cur"
      return
      ;;
    --modify-window)
      COMPREPLY=($(compgen -W "auto 0 1 2" -- "$cur"))
      return
      ;;
    --jobs)
      COMPREPLY=($(compgen -W "1 2 4 8 16" -- "$cur"))
      return
      ;;
    --keep-versions)
      COMPREPLY=($(compgen -W "10 30d" -- "$cur"))
      return
      ;;
    --max-delete)
      COMPREPLY=($(compgen -W "100 10% 100%" -- "$cur"))
      return
      ;;
    --include | --exclude | --dir-include | --dir-exclude | --since)
      return
      ;;
  esac

  local check="--plan --source --target --include --exclude --dir-include --dir-exclude --rule --since
    --modify-window --detect-moves --no-detect-moves --setting --ini -q --quiet --json -v --verbose -h --help"
  local sync="--plan --delete --no-delete --keep-readonly --update-readonly --deploy --deploy-mode
    --no-deploy-mode --jobs --hard-links --no-hard-links --backup --backup-dir --no-backup --keep-versions --durable
    --no-durable --max-delete --setting --ini -y --yes -n --dry-run -q --quiet --json -h --help"
  local save="--ini --source --target --include --exclude --dir-include --dir-exclude --rule --modify-window
    --detect-moves --no-detect-moves --delete
    --no-delete --keep-readonly --update-readonly --deploy --deploy-mode --no-deploy-mode --jobs --hard-links
    --no-hard-links --backup --backup-dir
    --no-backup --keep-versions --durable --no-durable --max-delete --stay-on-top --no-stay-on-top -h --help"
  local list="--target --backup-dir --setting --ini -q --quiet --json -h --help"
  local restore="--target --backup-dir --setting --ini --force --durable --no-durable -q --quiet --json -h --help"
  local export="--plan --rsync -q --quiet --json -h --help"
  case $command in
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help -V --version" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "check sync settings versions plan" -- "$cur"))
      fi
      ;;
    check) COMPREPLY=($(compgen -W "$check" -- "$cur")) ;;
    sync) COMPREPLY=($(compgen -W "$sync" -- "$cur")) ;;
    settings)
      if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
          COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
        else
          COMPREPLY=($(compgen -W "list show save delete" -- "$cur"))
        fi
      elif [[ $cur == -* ]]; then
        case $sub in
          save) COMPREPLY=($(compgen -W "$save" -- "$cur")) ;;
          list | show | delete) COMPREPLY=($(compgen -W "--ini -h --help" -- "$cur")) ;;
        esac
      elif [[ $sub == show || $sub == save || $sub == delete ]]; then
        _tandra_cli_offer_names "$(_tandra_cli_settings "$program" "$ini")" "$cur"
      fi
      ;;
    versions)
      if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
          COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
        else
          COMPREPLY=($(compgen -W "list restore" -- "$cur"))
        fi
      elif [[ $cur == -* ]]; then
        case $sub in
          list) COMPREPLY=($(compgen -W "$list" -- "$cur")) ;;
          restore) COMPREPLY=($(compgen -W "$restore" -- "$cur")) ;;
        esac
      elif [[ $sub == restore && $positional == 0 ]]; then
        _tandra_cli_offer_names "$(_tandra_cli_dated "$program" "$target" "$versions")" "$cur"
      fi
      ;;
    plan)
      if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
          COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
        else
          COMPREPLY=($(compgen -W "export" -- "$cur"))
        fi
      elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$export" -- "$cur"))
      fi
      ;;
  esac
}

complete -F _tandra_cli tandra-cli
