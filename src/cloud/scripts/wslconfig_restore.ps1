# Written by Tessaren. Puts back the .wslconfig values Tessaren changed (see wslconfig-ledger.json).
# A value you changed yourself after Tessaren set it is yours and is left alone.
$ErrorActionPreference = 'SilentlyContinue'
$led = Join-Path $env:LOCALAPPDATA 'Velk\TessarenDesktop\wslconfig-ledger.json'
$cfg = Join-Path $env:USERPROFILE '.wslconfig'
if (!(Test-Path $led)) { exit 0 }
if (!(Test-Path $cfg)) { Remove-Item $led; exit 0 }
$l = Get-Content $led -Raw | ConvertFrom-Json
$lines = New-Object System.Collections.Generic.List[string]
foreach ($x in (Get-Content $cfg)) { $lines.Add($x) }
foreach ($e in $l.entries) {
  $sec = '[' + $e.section.ToLower() + ']'; $in = $false
  for ($i = 0; $i -lt $lines.Count; $i++) {
    $t = $lines[$i].Trim()
    if ($t.StartsWith('[')) { $in = ($t.ToLower() -eq $sec); continue }
    if (-not $in) { continue }
    $kv = ($t -split '#')[0] -split '=', 2
    if ($kv.Count -eq 2 -and $kv[0].Trim() -ieq $e.key) {
      if ($kv[1].Trim() -ine $e.set) { break }
      if ($null -eq $e.original) { $lines.RemoveAt($i) } else { $lines[$i] = $e.key + '=' + $e.original }
      Write-Output ('restored ' + $e.section + '.' + $e.key)
      break
    }
  }
}
$left = @($lines | Where-Object { $_.Trim() -ne '' -and $_.Trim().ToLower() -ne '[wsl2]' })
if (-not $l.file_existed -and $left.Count -eq 0) { Remove-Item $cfg }
else { [IO.File]::WriteAllText($cfg, (($lines -join "`r`n") + "`r`n"), (New-Object Text.UTF8Encoding $false)) }
Remove-Item $led
