# Makes a folder of the fleet job on a Windows host (run by
# ansible.windows.win_powershell, parameters Path and Existing) for the
# administration only: a protected access list (nothing inherited from the
# parent) that gives full control to Administrators and SYSTEM, inherited by
# everything created below it, the Administrators group its owner. The run's
# program, its log, archive, report and journal live there: no other user
# may add, replace or read a file in it.
#
# Existing "new": the folder must not exist yet and is created with that
# access list, never first with the parent's (C:\ProgramData lets every user
# create folders). "allowed": an existing folder is taken as well, when it is
# a plain folder (no junction or link) owned by Administrators, SYSTEM,
# TrustedInstaller or the connecting account; its access list is replaced.
# Anything else fails the task and nothing is changed.
[CmdletBinding()]
param (
    [Parameter(Mandatory = $true)][string]$Path,
    [ValidateSet('new', 'allowed')][string]$Existing = 'new'
)
$ErrorActionPreference = 'Stop'
$Ansible.Changed = $false

$sddl = 'O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)'
$security = New-Object -TypeName System.Security.AccessControl.DirectorySecurity
$security.SetSecurityDescriptorSddlForm($sddl)

$item = Get-Item -LiteralPath $Path -Force -ErrorAction SilentlyContinue
if ($null -eq $item) {
    # Created with its access list in one step (the parents must exist).
    [void][System.IO.Directory]::CreateDirectory($Path, $security)
    $Ansible.Changed = $true
} else {
    if ($Existing -ne 'allowed') {
        throw "$Path exists already: a folder of this run must be new"
    }
    if (-not $item.PSIsContainer -or ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) {
        throw "$Path is not a plain folder (a file, junction or link): refused"
    }
    $owner = (Get-Acl -LiteralPath $Path).GetOwner([System.Security.Principal.SecurityIdentifier]).Value
    $trusted = @('S-1-5-32-544', 'S-1-5-18',
                 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464',
                 [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value)
    if ($trusted -notcontains $owner) {
        throw "$Path is owned by $owner, not by the administration: refused (remove it and run again)"
    }
    $item.SetAccessControl($security)
    $Ansible.Changed = $true
}

# What it holds now: protected, Administrators and SYSTEM with full
# control, nothing else.
$acl = Get-Acl -LiteralPath $Path
$rules = $acl.GetAccessRules($true, $true, [System.Security.Principal.SecurityIdentifier])
$held = @($rules | ForEach-Object {
        '{0}:{1}:{2}:{3}' -f $_.IdentityReference.Value, $_.FileSystemRights, $_.AccessControlType, $_.IsInherited
    }) | Sort-Object
$wanted = 'S-1-5-18:FullControl:Allow:False,S-1-5-32-544:FullControl:Allow:False'
if (-not $acl.AreAccessRulesProtected -or ($held -join ',') -ne $wanted) {
    throw "$Path did not get the administration's access list (has $($acl.Sddl))"
}
$Ansible.Result = @{ path = $Path; sddl = $acl.Sddl }
