// The chat's built-in example prompts: choosing one only fills the input.
export interface ExampleSection {
	title: string;
	icon: 'database' | 'circuit-board' | 'box' | 'settings' | 'code' | 'robot';
	prompts: { title: string; prompt: string }[];
}

export const EXAMPLE_SECTIONS: ExampleSection[] = [
	{
		title: 'Database Search',
		icon: 'database',
		prompts: [
			{ title: 'Find components by specifications', prompt: 'Search for microcontrollers with ARM Cortex-M4 core, at least 256KB flash, and operating voltage of 3.3V. Show me the top 5 options with their key specifications.' },
			{ title: 'Compare similar components', prompt: 'Compare the ESP32-S3 and RP2040 microcontrollers in terms of processing power, memory, connectivity options, and power consumption.' },
			{ title: 'Find power management ICs', prompt: 'Search for switching regulators that can handle 12V input, provide 3.3V output at 2A, with efficiency above 90% and small footprint.' },
			{ title: 'Search for sensors by application', prompt: 'Find temperature sensors suitable for automotive applications with -40°C to +150°C range, I2C interface, and ±0.5°C accuracy.' },
			{ title: 'Filter components by package type', prompt: 'Show me all available op-amps in SOT-23 package with rail-to-rail output, low noise, and supply voltage range of 2.7V to 5.5V.' }
		]
	},
	{
		title: 'Schematic',
		icon: 'circuit-board',
		prompts: [
			{ title: 'Build a schematic for a welding mask', prompt: 'Build a schematic for a smart welding mask that uses an RP2350B microcontroller, a pressure sensor, and a particulate matter sensor.' },
			{ title: 'Design power management circuit', prompt: 'Create a power management schematic for a battery-powered IoT device using a Li-ion battery, charging circuit, and voltage regulators for 3.3V and 1.8V rails.' }
		]
	},
	{
		title: '3D Layout',
		icon: 'box',
		prompts: [
			{ title: 'Design PCB layout with thermal considerations', prompt: 'Create a 3D PCB layout for a high-power LED driver circuit with proper thermal management, including copper pours and via stitching for heat dissipation.' },
			{ title: 'Optimize component placement', prompt: 'Help me optimize the 3D component placement for a 4-layer PCB design to minimize EMI and ensure proper signal integrity for high-speed digital signals.' }
		]
	},
	{
		title: 'Settings',
		icon: 'settings',
		prompts: [
			{ title: 'Configure design rules', prompt: 'Set up design rules for a 6-layer PCB with 0.1mm minimum trace width, 0.15mm minimum via size, and impedance control for 50Ω single-ended traces.' },
			{ title: 'Setup simulation parameters', prompt: 'Configure SPICE simulation settings for analog circuit analysis including DC operating point, AC frequency response, and transient analysis parameters.' }
		]
	},
	{
		title: 'Firmware',
		icon: 'code',
		prompts: [
			{ title: 'Generate embedded C code', prompt: 'Generate embedded C code for an STM32 microcontroller to read temperature from a DS18B20 sensor using 1-Wire protocol and transmit data via UART.' },
			{ title: 'Create device driver', prompt: 'Write a device driver in C for interfacing with an MPU6050 IMU sensor over I2C, including initialization, calibration, and data reading functions.' },
			{ title: 'Implement communication protocol', prompt: 'Create firmware for ESP32 to implement a custom communication protocol over SPI with error checking, acknowledgments, and retry mechanisms.' },
			{ title: 'Power management code', prompt: 'Write low-power firmware for nRF52 that manages sleep modes, wakes up on external interrupts, and optimizes battery life for IoT applications.' },
			{ title: 'Real-time control system', prompt: 'Develop real-time control firmware for motor control using PID algorithm, encoder feedback, and safety shutdown mechanisms.' }
		]
	},
	{
		title: 'Workcell Scripting',
		icon: 'robot',
		prompts: [
			{ title: 'Set up a chip qualification test', prompt: "Help me set up a chip qualification test for power and temperature cycling according to the JEDEC JESD22-A105C standard. The new chip I'm testing is for the iPhone LED flash driver, and I want the high temperature leakage current to be 3.4 uA and the low temperature limit to be 1.8 uA." },
			{ title: 'Create automated test sequence', prompt: 'Create an automated test sequence script for testing multiple ICs in parallel, including power-on self-test, functional verification, and parametric measurements.' }
		]
	}
];

/** Line icons of the sections, drawn here; an unknown name gives the settings icon. */
const ICONS: Record<string, string> = {
	database: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zm0 0v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
	'circuit-board': 'M4 4h16v16H4zM8 8h3v3H8zM13 13h3v3h-3zM11 9.5h4V13',
	box: 'M12 3l8 4.5v9L12 21l-8-4.5v-9zM12 12l8-4.5M12 12v9M12 12L4 7.5',
	settings: 'M12 9a3 3 0 100 6 3 3 0 000-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1',
	code: 'M8 6l-6 6 6 6M16 6l6 6-6 6',
	robot: 'M6 8h12v10H6zM12 4v4M9 12h.01M15 12h.01M9 15h6'
};
export function iconPath(name: string): string {
	return ICONS[name] ?? ICONS.settings;
}

/** One open section at a time: opening one closes the others, a second click closes it. */
export function toggleSection(open: string | null, title: string): string | null {
	return open === title ? null : title;
}
